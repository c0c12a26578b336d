#include "midi/midi_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace zum {

namespace {

// The name "<text>.mid" must fit a 256-byte buffer with its terminating zero.
constexpr std::size_t kMaxSongNumberText = 251;
// Longest file name most file systems take (NAME_MAX).
constexpr std::size_t kMaxFileName = 255;

constexpr std::uint8_t kHeaderStart[] = {'M', 'T', 'h', 'd', 0x00, 0x00, 0x00, 0x06, 0x00};
constexpr std::uint8_t kDivision[] = {0x00, 0x1B};  // 27 ticks per quarter note
constexpr std::uint8_t kTrackType[] = {'M', 'T', 'r', 'k'};
constexpr std::uint8_t kTrackLead[] = {
    0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08,  // 4/4, 24 clocks per click, 8 32nds
    0x00, 0xFF, 0x51, 0x03, 0x07, 0x00, 0x00,        // 458,752 us per quarter note
};
constexpr std::uint8_t kEndOfTrack[] = {0x00, 0xFF, 0x2F, 0x00};
constexpr std::uint32_t kTrackFraming = sizeof kTrackLead + sizeof kEndOfTrack;

template <std::size_t N>
void appendBytes(Bytes& out, const std::uint8_t (&bytes)[N]) {
  out.insert(out.end(), bytes, bytes + N);
}

// Creates a new file "<base>.<pid>.<n>" for writing, with the mode a plain
// create would give (0666 less the umask); -1 when none can be created.
int createTemporary(const std::string& base, std::string& path) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = base + "." + std::to_string(getpid()) + "." + std::to_string(counter++);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool writeAll(int fd, ByteSpan bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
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

}  // namespace

Bytes buildMidiFile(TrackTable& table) {
  Bytes image;
  if (table.trackCount <= 0) return image;

  std::size_t total = sizeof kHeaderStart + 3 + sizeof kDivision;
  for (const auto& slot : table.slots) {
    if (slot) total += sizeof kTrackType + 4 + kTrackFraming + slot->data.size();
  }
  image.reserve(total);

  const auto count = static_cast<std::uint16_t>(table.trackCount & 0xFFFF);
  appendBytes(image, kHeaderStart);
  image.push_back(count > 1 ? 0x01 : 0x00);
  image.push_back(static_cast<std::uint8_t>(count >> 8));
  image.push_back(static_cast<std::uint8_t>(count));
  appendBytes(image, kDivision);

  for (auto& slot : table.slots) {
    if (!slot) continue;
    const Bytes& data = slot->data;
    appendBytes(image, kTrackType);
    appendBe32(image, static_cast<std::uint32_t>(data.size()) + kTrackFraming);
    appendBytes(image, kTrackLead);
    image.insert(image.end(), data.begin(), data.end());
    appendBytes(image, kEndOfTrack);
    slot.reset();
  }
  return image;
}

MidiWriteResult writeMidiFile(std::string_view songNumberText, TrackTable& table,
                              Console& console, const std::string& directory) {
  if (table.trackCount <= 0) return MidiWriteResult::kNothingToDo;

  if (songNumberText.size() > kMaxSongNumberText) {
    console.print("Song number text too long for a file name (%zu characters, at most %zu)\n",
                  songNumberText.size(), kMaxSongNumberText);
    return MidiWriteResult::kFailed;
  }
  // The file always goes into the output directory; a slash would put it
  // elsewhere, and a zero byte would cut the name short.
  if (songNumberText.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    console.print("Song number text is not a plain file name\n");
    return MidiWriteResult::kFailed;
  }

  const std::string fileName = std::string(songNumberText) + ".mid";
  std::string prefix;
  if (!directory.empty()) {
    prefix = directory;
    if (prefix.back() != '/') prefix += '/';
  }
  const std::string finalPath = prefix + fileName;

  // The temporary name must stay a valid file name even for the longest text.
  std::string stem = fileName;
  // A leading '.', then ".<pid>.<n>" with up to 10 digits each.
  constexpr std::size_t kTemporaryFraming = 1 + 2 * 11;
  if (stem.size() > kMaxFileName - kTemporaryFraming) stem.resize(kMaxFileName - kTemporaryFraming);
  std::string temporaryPath;
  const int fd = createTemporary(prefix + "." + stem, temporaryPath);
  if (fd < 0) {
    console.print("Cannot open output file %s\n", fileName.c_str());
    return MidiWriteResult::kFailed;
  }

  const auto fail = [&](const char* action, int error) {
    console.print("Cannot %s output file %s: %s\n", action, fileName.c_str(), std::strerror(error));
    ::unlink(temporaryPath.c_str());
    return MidiWriteResult::kFailed;
  };

  const Bytes image = buildMidiFile(table);
  if (!writeAll(fd, image)) {
    const int error = errno;
    ::close(fd);
    return fail("write", error);
  }
  if (::close(fd) != 0) return fail("close", errno);
  if (std::rename(temporaryPath.c_str(), finalPath.c_str()) != 0) return fail("rename", errno);
  return MidiWriteResult::kWritten;
}

}  // namespace zum
