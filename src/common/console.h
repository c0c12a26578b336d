// Console output sink. Every stage prints its progress lines, traces and
// messages through a Console that the driver passes down, so tests capture the
// text exactly and a quiet caller can drop it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace zum {

class Console {
 public:
  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  virtual ~Console() = default;

  virtual void write(std::string_view text) = 0;
  // True when everything written is dropped, so print() need not format.
  virtual bool discards() const { return false; }

  // printf-style formatting; the texts of the tool are printf formats.
  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Writes to a C stream (standard output by default).
class StreamConsole final : public Console {
 public:
  explicit StreamConsole(std::FILE* stream = stdout) : stream_(stream) {}
  void write(std::string_view text) override;

 private:
  std::FILE* stream_;
};

// Keeps everything written, for tests and for callers that report later.
class StringConsole final : public Console {
 public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

// Drops everything.
class NullConsole final : public Console {
 public:
  void write(std::string_view) override {}
  bool discards() const override { return true; }
};

}  // namespace zum
