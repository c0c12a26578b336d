#include "common/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zum {

namespace {

// Longest file name most file systems take (NAME_MAX).
constexpr std::size_t kMaxFileName = 255;
// Writes go out in pieces of this size, so a recorded signal stops a long
// write soon.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;

// ---- Signals ---------------------------------------------------------------

// The named temporary files that exist right now, for the signal handler.
// A slot is free (0), being changed by its owner (1) or holds a path (2);
// only the owner writes a slot's path, and only while the state is not 2.
struct TemporarySlot {
  std::atomic<int> state{0};
  char path[4096] = {};
};
constexpr std::size_t kSlotCount = 64;
std::array<TemporarySlot, kSlotCount> gTemporaries;

std::atomic<int> gMode{static_cast<int>(InterruptMode::kTerminate)};
std::atomic<int> gSignal{0};

void removeTemporaries() {
  for (TemporarySlot& slot : gTemporaries) {
    if (slot.state.load(std::memory_order_acquire) == 2) ::unlink(slot.path);
  }
}

extern "C" void onInterrupt(int signalNumber) {
  const int savedErrno = errno;
  removeTemporaries();
  const bool record = gMode.load() == static_cast<int>(InterruptMode::kRecord);
  int expected = 0;
  if (record && gSignal.compare_exchange_strong(expected, signalNumber)) {
    errno = savedErrno;
    return;
  }
  // End by the signal itself, so the parent sees how the process ended. The
  // signal is blocked while its handler runs and is delivered on return.
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);
  errno = savedErrno;
}

// Keeps a named temporary file known to the signal handler while it exists.
class RegisteredTemporary {
 public:
  explicit RegisteredTemporary(const std::string& path) {
    if (path.size() >= sizeof gTemporaries[0].path) return;
    for (std::size_t i = 0; i < kSlotCount; ++i) {
      int expected = 0;
      if (gTemporaries[i].state.compare_exchange_strong(expected, 1)) {
        std::memcpy(gTemporaries[i].path, path.c_str(), path.size() + 1);
        gTemporaries[i].state.store(2, std::memory_order_release);
        slot_ = static_cast<int>(i);
        return;
      }
    }
    // Every slot taken (more writes at once than slots): the file is then
    // removed on failure as always, but not by a signal.
  }
  ~RegisteredTemporary() {
    if (slot_ >= 0) gTemporaries[static_cast<std::size_t>(slot_)].state.store(0, std::memory_order_release);
  }
  RegisteredTemporary(const RegisteredTemporary&) = delete;
  RegisteredTemporary& operator=(const RegisteredTemporary&) = delete;

 private:
  int slot_ = -1;
};

// ---- Files -----------------------------------------------------------------

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; false (errno set) when close reports an error.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::atomic<unsigned> gCounter{0};

std::string temporaryName(const std::string& base) {
  return base + "." + std::to_string(getpid()) + "." + std::to_string(gCounter++);
}

// Creates a new file "<base>.<pid>.<n>" for writing, with the mode a plain
// create would give (0666 less the umask); -1 when none can be created.
int createTemporary(const std::string& base, std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = temporaryName(base);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// An unnamed file in directory, or -1 when the system or the file system
// has none (or cannot create one there: the caller then tries a named one,
// which reports the real reason).
int createUnnamed(const std::string& directory) {
#ifdef O_TMPFILE
  return ::open(directory.empty() ? "." : directory.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC,
                0666);
#else
  (void)directory;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// Gives the unnamed file fd a new name "<base>.<pid>.<n>", chosen into path;
// false when it cannot be linked.
bool linkUnnamed(int fd, const std::string& base, std::string& path) {
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = temporaryName(base);
    if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
#ifdef AT_EMPTY_PATH
    // Without /proc, a privileged process can still link the descriptor.
    if (errno == ENOENT &&
        ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
      return true;
    }
#endif
    if (errno != EEXIST) return false;
  }
  return false;
}

bool interruptRecorded() { return gSignal.load() != 0; }

// Writes everything; false with errno set, or with errno 0 when a recorded
// signal stopped it.
bool writeAll(int fd, ByteSpan bytes) {
  while (!bytes.empty()) {
    if (interruptRecorded()) {
      errno = 0;
      return false;
    }
    const std::size_t piece = bytes.size() < kWritePiece ? bytes.size() : kWritePiece;
    const ssize_t written = ::write(fd, bytes.data(), piece);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {  // no progress and no error: give up rather than spin
      errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

OutputFileResult failure(OutputFileResult::Status status, const char* action, int error) {
  OutputFileResult result;
  result.status = status;
  result.action = action;
  result.error = error;
  return result;
}

OutputFileResult writeFailure(const char* action, int error) {
  if (error == 0 && interruptRecorded()) {
    return failure(OutputFileResult::Status::kInterrupted, action, EINTR);
  }
  return failure(OutputFileResult::Status::kFailed, action, error);
}

// Renames the complete temporary file over the final name, or removes it.
OutputFileResult moveIntoPlace(const std::string& temporaryPath, const std::string& finalPath) {
  if (interruptRecorded()) {
    ::unlink(temporaryPath.c_str());
    return failure(OutputFileResult::Status::kInterrupted, "rename", EINTR);
  }
  if (std::rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporaryPath.c_str());
    // The signal handler may have removed the file just before.
    if (interruptRecorded()) return failure(OutputFileResult::Status::kInterrupted, "rename", EINTR);
    return failure(OutputFileResult::Status::kFailed, "rename", error);
  }
  return {};
}

}  // namespace

OutputFileResult writeFileAtomically(const std::string& directory, const std::string& fileName,
                                     ByteSpan bytes) {
  std::string prefix;
  if (!directory.empty()) {
    prefix = directory;
    if (prefix.back() != '/') prefix += '/';
  }
  const std::string finalPath = prefix + fileName;

  // The temporary name must stay a valid file name even for the longest name:
  // a leading '.', then ".<pid>.<n>" with up to 10 digits each.
  constexpr std::size_t kTemporaryFraming = 1 + 2 * 11;
  std::string stem = fileName;
  if (stem.size() > kMaxFileName - kTemporaryFraming) stem.resize(kMaxFileName - kTemporaryFraming);
  const std::string base = prefix + "." + stem;

  // The unnamed file first: nothing has a name until the file is complete.
  {
    Descriptor unnamed(createUnnamed(directory));
    if (unnamed.valid()) {
      if (!writeAll(unnamed.get(), bytes)) return writeFailure("write", errno);
      std::string temporaryPath;
      if (linkUnnamed(unnamed.get(), base, temporaryPath)) {
        RegisteredTemporary registered(temporaryPath);
        if (!unnamed.close()) {
          const int error = errno;
          ::unlink(temporaryPath.c_str());
          return failure(OutputFileResult::Status::kFailed, "close", error);
        }
        return moveIntoPlace(temporaryPath, finalPath);
      }
      // Not linkable here: write it again as a named file.
    }
  }

  std::string temporaryPath;
  Descriptor named(createTemporary(base, temporaryPath));
  if (!named.valid()) return failure(OutputFileResult::Status::kCannotCreate, "", errno);
  RegisteredTemporary registered(temporaryPath);
  if (!writeAll(named.get(), bytes)) {
    const int error = errno;
    ::unlink(temporaryPath.c_str());
    return writeFailure("write", error);
  }
  if (!named.close()) {
    const int error = errno;
    ::unlink(temporaryPath.c_str());
    return failure(OutputFileResult::Status::kFailed, "close", error);
  }
  return moveIntoPlace(temporaryPath, finalPath);
}

std::string errorText(int error) { return std::strerror(error); }

void installInterruptHandlers(InterruptMode mode) {
  gMode.store(static_cast<int>(mode));
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // The other interrupting signals wait while one is handled.
  for (const int other : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, other);
  action.sa_flags = SA_RESTART;
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(signalNumber, &action, nullptr);
  }
  ::signal(SIGXFSZ, SIG_IGN);
}

bool interruptRequested() { return gSignal.load() != 0; }

int interruptSignal() { return gSignal.load(); }

}  // namespace zum
