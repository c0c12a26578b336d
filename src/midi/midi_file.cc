#include "midi/midi_file.h"

#include <string>

#include "common/output_file.h"
#include "common/quoting.h"

namespace zum {

namespace {

// The name "<text>.mid" must fit a 256-byte buffer with its terminating zero.
constexpr std::size_t kMaxSongNumberText = 251;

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
  return writeMidiImage(songNumberText, buildMidiFile(table), console, directory);
}

bool isPlainSongFileStem(std::string_view songNumberText, Console& console) {
  if (songNumberText.size() > kMaxSongNumberText) {
    console.print("Song number text too long for a file name (%zu characters, at most %zu)\n",
                  songNumberText.size(), kMaxSongNumberText);
    return false;
  }
  // The file always goes into the output directory; a slash would put it
  // elsewhere, and a zero byte would cut the name short.
  if (songNumberText.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    console.print("Song number text is not a plain file name\n");
    return false;
  }
  return true;
}

MidiWriteResult writeMidiImage(std::string_view songNumberText, ByteSpan image, Console& console,
                               const std::string& directory, std::string_view extension) {
  if (image.empty()) return MidiWriteResult::kNothingToDo;

  if (!isPlainSongFileStem(songNumberText, console)) return MidiWriteResult::kFailed;

  const std::string fileName = std::string(songNumberText) + std::string(extension);
  const OutputFileResult written = writeFileAtomically(directory, fileName, image);
  // The name holds the argument as typed: its control characters are shown
  // escaped, never sent to the terminal.
  const std::string shownName = escapedControls(fileName);
  if (!written.written()) {
    const OutputFailureText failure = describeOutputFailure(written, shownName);
    console.print("%s\n", failure.line.c_str());
    if (!failure.detail.empty()) console.printError("%s\n", failure.detail.c_str());
    return MidiWriteResult::kFailed;
  }
  return MidiWriteResult::kWritten;
}

}  // namespace zum
