// Renders of real music: an excerpt of one of Debian's openttd-openmsx
// songs through the small timgm6mb SoundFont.
#include "audio/audio_render.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>

#include "midi/midi_reader.h"

namespace zum {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty result rather than an error, which is why
// SetUpTestSuite checks the song for emptiness.
Bytes readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes a MIDI variable-length quantity: seven bits per byte, most significant group first, the
// high bit set on every byte but the last. The groups are collected lowest first and then emitted
// backwards. For 200 the loop stores 0x48, then 0x81, and the output is 81 48. Five bytes hold 35
// bits, so value must stay below 2^35.
void appendQuantity(Bytes& out, std::uint64_t value) {
  std::uint8_t bytes[5];
  int count = 0;
  bytes[count++] = static_cast<std::uint8_t>(value & 0x7F);
  while ((value >>= 7) != 0) bytes[count++] = static_cast<std::uint8_t>(0x80 | (value & 0x7F));
  while (count > 0) out.push_back(bytes[--count]);
}

// The file's first `quarters` quarter notes: every event before then, and the
// releases of notes still sounding, at the cut.
Bytes excerpt(ByteSpan midi, std::uint64_t quarters) {
  MidiReadError error;
  const auto file = readMidiFile(midi, MidiReadMode::kTolerant, error);
  EXPECT_TRUE(file) << error.message;
  if (!file) return {};
  // The cut is in ticks: with a division of 96, 12 quarters end at tick 1152.
  const std::uint64_t cut = quarters * file->division;
  // The header chunk: a body of 6 bytes, then format 1 (simultaneous tracks), the track count and
  // the division, each 16 bits with the high byte first.
  Bytes out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
  out.push_back(static_cast<std::uint8_t>(file->tracks.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(file->tracks.size()));
  out.push_back(static_cast<std::uint8_t>(file->division >> 8));
  out.push_back(static_cast<std::uint8_t>(file->division));
  for (const MidiTrack& track : file->tracks) {
    Bytes data;
    std::uint64_t time = 0;
    // The times written are deltas from the last event kept, so `time` moves only when an event is
    // written; a skipped event leaves its ticks to the next delta. Ticks must not decrease within
    // a track, or the unsigned difference would wrap.
    for (const MidiEvent& event : track.events) {
      const bool release =
          event.kind() == 0x80 || (event.kind() == 0x90 && event.data.size() > 1 && event.data[1] == 0);
      // A release past the cut is kept and pulled back to the cut by the min below. Without it, a
      // note begun before the cut would have no note-off and would sound on into the tail.
      if (event.tick >= cut && !(event.isChannel() && release)) continue;
      const std::uint64_t tick = std::min(event.tick, cut);
      appendQuantity(data, tick - time);
      time = tick;
      // The status byte is written for each event, without running status, so dropping an event
      // cannot change how the next one is read.
      data.push_back(event.status);
      if (event.status == 0xFF) data.push_back(event.metaType);
      // Meta and system exclusive events carry their length before the data; channel messages have
      // a length fixed by their status.
      if (!event.isChannel()) appendQuantity(data, event.data.size());
      data.insert(data.end(), event.data.begin(), event.data.end());
    }
    // The end of track sits at the cut in every track, however early the last kept event was, so
    // the excerpt lasts the full number of quarters.
    appendQuantity(data, cut - time);
    data.insert(data.end(), {0xFF, 0x2F, 0x00});
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    // The chunk length comes before the data, so the track is built in its own buffer first.
    appendBe32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// Note-on times in seconds, by the file's tempo map.
std::vector<double> noteOnSeconds(ByteSpan midi) {
  MidiReadError error;
  const auto file = readMidiFile(midi, MidiReadMode::kTolerant, error);
  // Tempos in microseconds per quarter note, gathered from all tracks and sorted by tick. The
  // entry at tick 0 is the standard's default of 120 quarters a minute; a tempo event at tick 0
  // replaces it.
  std::map<std::uint64_t, std::uint32_t> tempos{{0, 500000}};
  std::vector<std::uint64_t> onsets;
  for (const MidiTrack& track : file->tracks) {
    for (const MidiEvent& event : track.events) {
      if (event.status == 0xFF && event.metaType == kMetaTempo && event.data.size() == 3) {
        // Three bytes, high byte first: 07 A1 20 is 500000.
        tempos[event.tick] = (std::uint32_t{event.data[0]} << 16) | (std::uint32_t{event.data[1]} << 8) | event.data[2];
      }
      if (event.kind() == 0x90 && event.data.size() == 2 && event.data[1] != 0) onsets.push_back(event.tick);
    }
  }
  std::vector<double> seconds;
  for (const std::uint64_t tick : onsets) {
    double at = 0;
    std::uint64_t from = 0;
    std::uint32_t tempo = 500000;
    // Adds up the stretches of constant tempo before the note, then the rest at the tempo in
    // force. With a division of 96, 500000 from tick 0 and 250000 from tick 96, a note at tick 192
    // is at 0.5 + 0.25 = 0.75 s.
    for (const auto& [changeTick, changeTempo] : tempos) {
      if (changeTick > tick) break;
      at += static_cast<double>(changeTick - from) * tempo / 1e6 / file->division;
      from = changeTick;
      tempo = changeTempo;
    }
    seconds.push_back(at + static_cast<double>(tick - from) * tempo / 1e6 / file->division);
  }
  return seconds;
}

// Holds one excerpt for the whole suite, built once before the first test and only read by the
// tests; each test makes its own renders from it.
class AudioRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const Bytes song = readBytes(fs::path(ZUM_OPENMSX_DIR) / "chuggachugga.mid");
    ASSERT_FALSE(song.empty()) << "the openttd-openmsx package is needed";
    ASSERT_TRUE(fs::exists(ZUM_TEST_SOUNDFONT)) << "the timgm6mb-soundfont package is needed";
    midi_ = new Bytes(excerpt(song, 12));
  }
  static void TearDownTestSuite() {
    delete midi_;
    midi_ = nullptr;
  }
  static AudioRenderOptions options() { return {ZUM_TEST_SOUNDFONT}; }
  static std::vector<std::int16_t> render() {
    std::string error;
    auto pcm = renderMidiToPcm16(*midi_, options(), error);
    // A non-fatal check, since ASSERT macros need a function returning void. After a failure the
    // callers get an empty vector.
    EXPECT_TRUE(pcm) << error;
    return pcm ? *pcm : std::vector<std::int16_t>{};
  }

  static Bytes* midi_;
};

Bytes* AudioRender::midi_ = nullptr;

TEST_F(AudioRender, LastsTheSongPlusTheTailAndIsTheSameEveryTime) {
  const auto first = render();
  const auto seconds = midiFileSeconds(*midi_);
  ASSERT_TRUE(seconds);
  EXPECT_GT(*seconds, 3.0);
  // The vector counts samples, the function counts frames, hence the factor of two for stereo. A 6
  // s song would give 264600 + 88200 = 352800 frames and 705600 samples.
  EXPECT_EQ(first.size(), audioFrameCount(*seconds) * 2);
  EXPECT_EQ(audioFrameCount(*seconds),
            static_cast<std::size_t>(std::llround(*seconds * 44100)) + 88200);
  EXPECT_EQ(render(), first);
}

TEST_F(AudioRender, IsNotSilentNeverClipsAndItsOnsetsFollowTheNoteOns) {
  const auto pcm = render();
  ASSERT_FALSE(pcm.empty());
  const auto loudest = std::max_element(pcm.begin(), pcm.end(), [](auto a, auto b) {
    return std::abs(int{a}) < std::abs(int{b});
  });
  EXPECT_GT(std::abs(int{*loudest}), 3000);                            // well above silence
  // The ceiling in 16-bit units is 29204, from 0.8912509 * 32767 rounded.
  EXPECT_LE(std::abs(int{*loudest}), std::lrint(kAudioCeiling * 32767)); // below the ceiling

  // Onset envelope: the rise of the log energy over 5 ms hops.
  constexpr std::size_t kHop = 220;
  // An incomplete hop at the end is left out, so the energy loop below stays within pcm.
  const std::size_t hops = pcm.size() / 2 / kHop;
  std::vector<double> energy(hops);
  for (std::size_t h = 0; h < hops; ++h) {
    double sum = 0;
    for (std::size_t i = h * kHop * 2; i < (h + 1) * kHop * 2; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
    // The added constant keeps the logarithm finite in digital silence and stops tiny changes near
    // silence from looking like large onsets.
    energy[h] = std::log(sum + 1e3);
  }
  std::vector<double> onsets(hops, 0.0);
  // Only rises count; a decaying note gives zero instead of cancelling other onsets.
  for (std::size_t h = 1; h < hops; ++h) onsets[h] = std::max(0.0, energy[h] - energy[h - 1]);
  // The note-ons, one impulse per hop that holds any.
  std::vector<double> notes(hops, 0.0);
  for (const double at : noteOnSeconds(*midi_)) {
    // A note at 0.5 s is frame 22050 and falls in hop 100. Notes of a chord share one impulse, so
    // dense chords weigh no more than single notes.
    const auto hop = static_cast<std::size_t>(at * 44100 / kHop);
    if (hop < hops) notes[hop] = 1.0;
  }
  // Correlation at shifts of -100 .. +100 ms.
  std::vector<double> correlation;
  for (int lag = -20; lag <= 20; ++lag) {
    double sum = 0;
    for (std::size_t h = 0; h < hops; ++h) {
      const auto shifted = static_cast<std::ptrdiff_t>(h) + lag;
      // The index is signed so that a negative lag before the start is skipped rather than
      // wrapped. A positive lag matches note-ons with sound that comes later.
      if (shifted >= 0 && shifted < static_cast<std::ptrdiff_t>(hops)) sum += notes[h] * onsets[static_cast<std::size_t>(shifted)];
    }
    correlation.push_back(sum);
  }
  const auto best = std::max_element(correlation.begin(), correlation.end());
  // Index 20 is lag zero, and one hop is about 4.99 ms. A best index of 22 means the sound is 9.98
  // ms late; the limit below admits up to four hops either way.
  const double shiftMs = static_cast<double>(best - correlation.begin() - 20) * kHop * 1000.0 / 44100;
  EXPECT_LT(std::fabs(shiftMs), 20.0);
  RecordProperty("onset_shift_ms", std::to_string(shiftMs));
  std::vector<double> sorted = correlation;
  std::sort(sorted.begin(), sorted.end());
  // The middle of the 41 sorted values is their median. The peak must exceed twice that, so a flat
  // correlation with a chance maximum near zero fails.
  EXPECT_GT(*best, 2.0 * sorted[sorted.size() / 2]) << "the onsets do not stand out";
}

// Reads an encoded file back with libsndfile.
struct Decoded {
  SF_INFO info{};
  std::vector<float> samples;
};

// Lets libsndfile read from memory through callbacks. They capture nothing, as C function pointers
// require, so the bytes and read position travel in `reader`, which must outlive the open file.
Decoded decode(const Bytes& bytes) {
  struct Reader {
    const Bytes* bytes;
    sf_count_t position = 0;
  } reader{&bytes};
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void* self) { return static_cast<sf_count_t>(static_cast<Reader*>(self)->bytes->size()); };
  io.seek = [](sf_count_t offset, int whence, void* self) {
    auto* r = static_cast<Reader*>(self);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->position : static_cast<sf_count_t>(r->bytes->size());
    r->position = base + offset;
    return r->position;
  };
  io.read = [](void* out, sf_count_t count, void* self) {
    auto* r = static_cast<Reader*>(self);
    const sf_count_t size = static_cast<sf_count_t>(r->bytes->size());
    // Reads near the end are cut short, and a position past the end, which seek permits, reads
    // nothing.
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - r->position));
    if (n > 0) std::memcpy(out, r->bytes->data() + r->position, static_cast<std::size_t>(n));
    r->position += n;
    return n;
  };
  io.write = [](const void*, sf_count_t, void*) { return sf_count_t{0}; };
  io.tell = [](void* self) { return static_cast<Reader*>(self)->position; };
  Decoded decoded;
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &decoded.info, &reader);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  if (file == nullptr) return decoded;
  std::vector<float> block(4096 * 2);
  sf_count_t got = 0;
  // Counts are in frames, and the block has room for 4096 stereo ones, so the input must not have
  // more than two channels.
  while ((got = sf_readf_float(file, block.data(), 4096)) > 0) {
    decoded.samples.insert(decoded.samples.end(), block.begin(), block.begin() + got * 2);
  }
  sf_close(file);
  return decoded;
}

TEST_F(AudioRender, EveryFormatEncodesTheSameBytesEachTimeAndDecodesToTheRender) {
  const auto pcm = render();
  const std::size_t frames = pcm.size() / 2;
  struct Case {
    AudioFormat format;
    int major;
    bool lossless;
  };
  for (const Case c : {Case{AudioFormat::kWav, SF_FORMAT_WAV, true},
                       Case{AudioFormat::kFlac, SF_FORMAT_FLAC, true},
                       Case{AudioFormat::kOgg, SF_FORMAT_OGG, false},
                       Case{AudioFormat::kMp3, SF_FORMAT_MPEG, false}}) {
    SCOPED_TRACE(audioExtension(c.format));
    std::string error;
    const auto first = renderMidiToAudio(*midi_, c.format, options(), error);
    ASSERT_TRUE(first) << error;
    const auto second = renderMidiToAudio(*midi_, c.format, options(), error);
    ASSERT_TRUE(second) << error;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the contents of both files.
    EXPECT_TRUE(*first == *second);
    const Decoded decoded = decode(*first);
    // The mask drops the sample encoding and byte order bits, leaving the container type.
    EXPECT_EQ(decoded.info.format & SF_FORMAT_TYPEMASK, c.major);
    EXPECT_EQ(decoded.info.samplerate, 44100);
    EXPECT_EQ(decoded.info.channels, 2);
    const std::size_t decodedFrames = decoded.samples.size() / 2;
    if (c.lossless) {
      ASSERT_EQ(decodedFrames, frames);
      // The odd stride makes the checked samples alternate between left and right. Decoded floats
      // are scaled back to 16-bit units, with 1.5 steps allowed for rounding.
      for (std::size_t i = 0; i < pcm.size(); i += 997) {
        EXPECT_NEAR(static_cast<double>(decoded.samples[i]) * 32768.0, pcm[i], 1.5) << "sample " << i;
      }
    } else {
      // Lossy frames pad the end; the start lines up (the MP3's tag tells
      // the decoder the encoder's delay).
      EXPECT_NEAR(static_cast<double>(decodedFrames), static_cast<double>(frames), 2400.0);
      // Normalised correlation: 1 for the same waveform at any gain, so the differing scales of
      // pcm and the decoded floats do not matter, while a shift in time lowers it. Only the common
      // length is compared, which leaves out the padding.
      double dot = 0, a = 0, b = 0;
      for (std::size_t i = 0; i < std::min(pcm.size(), decoded.samples.size()); ++i) {
        dot += pcm[i] * static_cast<double>(decoded.samples[i]);
        a += static_cast<double>(pcm[i]) * pcm[i];
        b += static_cast<double>(decoded.samples[i]) * static_cast<double>(decoded.samples[i]);
      }
      EXPECT_GT(dot / std::sqrt(a * b), 0.8) << "the decoded audio does not line up with the render";
    }
  }
}

TEST_F(AudioRender, ParsesFormatNames) {
  EXPECT_EQ(parseAudioFormat("mp3"), AudioFormat::kMp3);
  EXPECT_EQ(parseAudioFormat("flac"), AudioFormat::kFlac);
  EXPECT_EQ(parseAudioFormat("MP3"), std::nullopt);
  EXPECT_STREQ(audioExtension(AudioFormat::kOgg), "ogg");
}

TEST_F(AudioRender, UnusableSoundFontsAndFilesAreRefusedWithTheirReason) {
  // The process id keeps test runs at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("zum-audio-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "text.sf2") << "not a SoundFont at all";
  {
    // The inner scope closes the stream, so the bytes are on disk before the file is checked.
    std::ofstream fake(dir / "fake.sf2", std::ios::binary);
    // A SoundFont's first bytes, its size claiming more than is there.
    fake << "RIFF" << std::string("\x40\0\0\0", 4) << "sfbkLIST" << std::string(4, '\0') << "INFO"
         << std::string(16, 'x');
  }
  struct Case {
    fs::path path;
    const char* reason;
  };
  for (const Case& c : {Case{dir / "missing.sf2", "No such file"}, Case{dir / "text.sf2", "not a SoundFont"},
                        Case{dir / "fake.sf2", "not a SoundFont libfluidsynth can load"}}) {
    // Each refusal must give its reason and name the path, and a render with the same file must
    // fail as well.
    std::string error;
    EXPECT_FALSE(checkSoundFont(c.path, error)) << c.path;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_NE(error.find(c.path.string()), std::string::npos) << error;
    EXPECT_FALSE(renderMidiToAudio(*midi_, AudioFormat::kWav, {c.path}, error));
  }
  std::string error;
  EXPECT_TRUE(checkSoundFont(ZUM_TEST_SOUNDFONT, error)) << error;
  // The SoundFont is good here, so the refusal has to come from the MIDI image, which stops after
  // its first four bytes.
  EXPECT_FALSE(renderMidiToAudio(Bytes{'M', 'T', 'h', 'd'}, AudioFormat::kWav, options(), error));
  EXPECT_NE(error.find("MIDI file"), std::string::npos) << error;
  // The checks above are all non-fatal, so the directory is removed even when one fails.
  fs::remove_all(dir);
}

TEST(SoundFontSearch, TakesTheFirstInstalledAndOtherwiseNamesThePackagesAndTheOption) {
  // The expected path is in the middle: the search must pass over a missing file and stop before
  // the third, whether or not that one is installed.
  EXPECT_EQ(findSoundFont({"/nonexistent/a.sf2", ZUM_TEST_SOUNDFONT, "/usr/share/sounds/sf2/FluidR3_GM.sf2"}),
            std::optional<std::string>(ZUM_TEST_SOUNDFONT));
  EXPECT_EQ(findSoundFont({"/nonexistent/a.sf2", "/nonexistent/b.sf3"}), std::nullopt);
  const std::string message = missingSoundFontMessage();
  for (const char* needed : {"fluid-soundfont-gm", "timgm6mb-soundfont", "musescore-general-soundfont",
                             "--soundfont FILE"}) {
    EXPECT_NE(message.find(needed), std::string::npos) << needed;
  }
  const auto paths = defaultSoundFontPaths();
  EXPECT_EQ(paths.front(), "/usr/share/sounds/sf2/FluidR3_GM.sf2");
}

}  // namespace
}  // namespace zum
