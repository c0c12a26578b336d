/*
 * Packs a directory of MIDI files once into event parts, then derives any number of songs from
 * them. A song takes one part by its number, varies it with random draws seeded from number and
 * seed, adds up its ticks, and has a lyric part made to span that time before both are joined into
 * a blob. The methods that build songs change no member, so a song depends only on the loaded
 * parts and the arguments.
 */
#include "bench/real_music.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "archive/archive_writer.h"
#include "bench/song_data.h"
#include "packer/midi_packer.h"

namespace zum::bench {
namespace {

constexpr std::size_t kRecordSize = 5;

std::uint8_t low(int value) { return static_cast<std::uint8_t>(value); }

}  // namespace

RealMusic RealMusic::load(const std::string& directory) {
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.path().extension() == ".mid") paths.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps each song number on the same file from run to
  // run.
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> parts;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    const Bytes file(std::istreambuf_iterator<char>(in), {});
    std::string message;
    if (auto packed = packMidiFile(file, {}, message)) parts.push_back(std::move(packed->eventPart));
  }
  return RealMusic(std::move(parts));
}

Bytes RealMusic::eventPart(std::uint32_t number, std::uint32_t seed) const {
  // Numbers start at 1 and the set must not be empty. With 10 parts, songs 1 and 11 share a part
  // and differ only by the draws below.
  const Bytes& base = eventParts_[(number - 1) % eventParts_.size()];
  std::mt19937 rng(seed * 2654435761U + number * 40503U + 7);
  const int transpose = static_cast<int>(rng() % 13) - 6;
  const int velocityShift = static_cast<int>(rng() % 21) - 10;
  const int controllerShift = static_cast<int>(rng() % 7) - 3;
  const int lead = static_cast<int>(rng() % 200);

  Bytes out;
  out.reserve(base.size() + 8);
  // A lead-in: a controller record at tick `lead`'s share of the first 255.
  out.insert(out.end(), {low(std::min(lead, 255)), 0, 0xB0, 7, low(100 + lead % 20)});
  std::size_t position = 0;
  while (position + kRecordSize <= base.size()) {
    const std::uint8_t status = base[position + 2];
    const std::uint8_t kind = status & 0xF0;
    if (kind == 0xF0) {
      // A system record runs to its F7.
      std::size_t end = position + 2;
      while (end < base.size() && base[end] != 0xF7) ++end;
      // Takes in the F7 itself, or stops at the end of the part if there is none.
      end = std::min(end + 1, base.size());
      out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(position),
                 base.begin() + static_cast<std::ptrdiff_t>(end));
      position = end;
      continue;
    }
    std::uint8_t record[kRecordSize];
    std::copy_n(base.begin() + static_cast<std::ptrdiff_t>(position), kRecordSize, record);
    if (kind == 0x00) {
      const int key = record[3] + transpose;
      // Drums keep their instruments.
      if ((status & 0x0F) != 9 && key >= 0 && key <= 127) record[3] = low(key);
      // Velocity 0 stays 0, and others never fall to it: 5 shifted by -10 becomes 1.
      if (record[4] > 0) record[4] = low(std::clamp(record[4] + velocityShift, 1, 127));
    } else if (kind == 0xB0) {
      record[4] = low(std::clamp(record[4] + controllerShift, 0, 127));
    }
    out.insert(out.end(), record, record + kRecordSize);
    position += kRecordSize;
  }
  return out;
}

Bytes RealMusic::lyricPart(std::uint32_t number, std::uint32_t seed, std::uint32_t ticks) const {
  SongMaker maker(seed * 97U + number * 7919U + 3);
  std::mt19937 rng(number * 31U + seed);
  const int characters = 1000 + static_cast<int>(rng() % 1001);
  const double seconds = std::max(60.0, ticks / kTicksPerSecond);
  return maker.make(seconds, 8, characters).lyrics;
}

Bytes RealMusic::song(std::uint32_t number, std::uint32_t seed, std::uint32_t repeat) const {
  Bytes events = eventPart(number, seed);
  for (std::uint32_t more = 1; more < repeat; ++more) {
    // The offset gives each repetition its own draws: song 1 repeated three times uses numbers 1,
    // 65537 and 131073.
    const Bytes part = eventPart(number + more * 65536U, seed);
    events.insert(events.end(), part.begin(), part.end());
  }
  std::uint32_t ticks = 0;
  for (std::size_t position = 0; position + kRecordSize <= events.size();) {
    ticks += events[position];
    if ((events[position + 2] & 0xF0) == 0xF0) {
      std::size_t end = position + 2;
      while (end < events.size() && events[end] != 0xF7) ++end;
      // System records vary in length, so they are skipped whole; otherwise their data would be
      // counted as ticks.
      position = end + 1;
    } else {
      position += kRecordSize;
    }
  }
  return makeSongBlob(lyricPart(number, seed, ticks), events);
}

}  // namespace zum::bench
