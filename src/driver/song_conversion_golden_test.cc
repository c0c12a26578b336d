// The conversion's output, byte for byte, on songs made from real music and
// on damaged copies of them: the MIDI file image, the console text (traces
// included), the outcome and the reason, hashed per kind of song. The
// hashes were taken from the converter before its loops were reworked for
// speed; any change in what it writes or prints shows here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "common/console.h"
#include "driver/song_conversion.h"
#include "packer/midi_packer.h"
#include "real_music_songs.h"

namespace zum {
namespace {

namespace fs = std::filesystem;


// FNV-1a, 64 bits.
struct Hash {
  std::uint64_t value = 0xcbf29ce484222325ULL;
  void add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) value = (value ^ bytes[i]) * 0x100000001b3ULL;
  }
  void add(const std::string& text) {
    add(text.data(), text.size());
    add("|", 1);
  }
};

std::vector<Bytes> realSongs() {
  std::vector<Bytes> songs;
  for (Bytes& eventPart : packedRealMusicEventParts()) {
    Bytes lyrics;
    for (int i = 0; i < 700; ++i) {
      const std::uint16_t time = i % 5 == 0 ? 0 : static_cast<std::uint16_t>(30 + i * 9);
      const std::uint8_t code = i % 41 == 40 ? 0x0D : static_cast<std::uint8_t>(0x41 + i * 7 % 190);
      lyrics.insert(lyrics.end(), {code, 0, static_cast<std::uint8_t>(time),
                                   static_cast<std::uint8_t>(time >> 8)});
    }
    songs.push_back(makeSongBlob(lyrics, eventPart));
  }
  return songs;
}

// Kind 0: the song as it is; 1: three bytes changed after the lyric
// section's header; 2: cut short.
Bytes damaged(const Bytes& blob, int kind, std::mt19937& rng) {
  Bytes out = blob;
  switch (kind) {
    case 1:
      for (int i = 0; i < 3; ++i) out[24 + rng() % (out.size() - 24)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      break;
    case 2:
      out.resize(out.size() / 2 + rng() % (out.size() / 2));
      break;
    default:
      break;
  }
  return out;
}

std::uint64_t hashKind(const std::vector<Bytes>& songs, int kind) {
  std::mt19937 rng(77 + static_cast<unsigned>(kind));
  Hash hash;
  for (const Bytes& song : songs) {
    const Bytes blob = damaged(song, kind, rng);
    StringConsole console;
    const SongConversion result = convertSong(blob, console);
    hash.add(result.midiFile.data(), result.midiFile.size());
    hash.add(console.text());
    hash.add(std::to_string(static_cast<int>(result.outcome)));
    hash.add(result.reason);
  }
  return hash.value;
}

TEST(ConversionGolden, RealSongsAndDamagedCopiesConvertAsBefore) {
  if (!fs::is_directory(kRealMusicDirectory)) GTEST_SKIP() << kRealMusicDirectory << " missing (openttd-openmsx)";
  const std::vector<Bytes> songs = realSongs();
  ASSERT_EQ(songs.size(), 31u);
  const std::uint64_t expected[] = {16860132407521988440ULL, 7331572107889374231ULL,
                                    17021341939388015841ULL};
  for (int kind = 0; kind < 3; ++kind) {
    EXPECT_EQ(hashKind(songs, kind), expected[kind]) << "kind " << kind;
  }
}

}  // namespace
}  // namespace zum
