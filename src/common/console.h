// Console output sink. Every stage prints its progress lines, traces and
// messages through a Console that the driver passes down, so tests capture the
// text exactly and a quiet caller can drop it.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

namespace zum {

// printf-style formatting into a string, of any length.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatTextV(const char* format, std::va_list args) __attribute__((format(printf, 1, 0)));

class Console {
 public:
  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  virtual ~Console() = default;

  virtual void write(std::string_view text) = 0;
  // Diagnostics beside the console texts: the system's reason for a failure.
  // They go where the texts do not (standard error), so the texts stay
  // exactly as they are. Dropped unless the sink keeps them.
  virtual void writeError(std::string_view) {}
  // True when everything written is dropped, so print() need not format.
  virtual bool discards() const { return false; }
  // The errno of the first write that failed, 0 when none did (as far as
  // the sink can tell so far).
  virtual int failure() const { return 0; }

  // printf-style formatting; the texts of the tool are printf formats.
  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The same for writeError.
  void printError(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Writes to a C stream (standard output by default), diagnostics to
// another (standard error by default).
class StreamConsole final : public Console {
 public:
  explicit StreamConsole(std::FILE* stream = stdout, std::FILE* errors = stderr)
      : stream_(stream), errors_(errors) {}
  void write(std::string_view text) override;
  void writeError(std::string_view text) override;

  // Flushes the stream; the errno of the first write to it that failed
  // (now or before), 0 when every write went through.
  int finish();
  // failure(): the first failed write so far (one that the stream's buffer
  // has not yet passed on shows only at finish).
  int failure() const override { return error_; }

 private:
  std::FILE* stream_;
  std::FILE* errors_;
  int error_ = 0;
};

// Keeps everything written, for tests and for callers that report later.
class StringConsole final : public Console {
 public:
  void write(std::string_view text) override { text_.append(text); }
  void writeError(std::string_view text) override { errors_.append(text); }
  const std::string& text() const { return text_; }
  const std::string& errors() const { return errors_; }
  void clear() {
    text_.clear();
    errors_.clear();
  }

 private:
  std::string text_;
  std::string errors_;
};

// Drops everything.
class NullConsole final : public Console {
 public:
  void write(std::string_view) override {}
  bool discards() const override { return true; }
};

}  // namespace zum
