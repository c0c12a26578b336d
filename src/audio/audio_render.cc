/*
 * Renders a MIDI file to audio through libfluidsynth and finds and checks the SoundFont this
 * needs. renderMidi parses the file, turns ticks into sample frames with a TempoMap, sorts the
 * events by frame and then alternates between rendering up to the next event and applying it. The
 * sound passes through a PeakLimiter into a PcmSink, which is either a vector of 16-bit samples or
 * an encoder. libfluidsynth's log handlers are shared by the whole process, while the last error
 * text is kept per thread.
 */
#include "audio/audio_render.h"

#include <fluidsynth.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "audio/peak_limiter.h"
#include "midi/midi_reader.h"

namespace zum {
namespace {

// libfluidsynth reports through one process-wide log function: the last
// error of the calling thread is kept for the message of a failed call.
thread_local std::string fluidError;

// A later message replaces an earlier one, so createSynth clears the text before the call it wants
// to explain.
void keepFluidError(int, const char* message, void*) {
  if (message != nullptr) fluidError = message;
}

// The handlers belong to the process, so they are set once however many threads render. Warnings
// and lower levels get a null handler, which silences them.
void quietFluid() {
  static std::once_flag once;
  std::call_once(once, [] {
    fluid_set_log_function(FLUID_PANIC, keepFluidError, nullptr);
    fluid_set_log_function(FLUID_ERR, keepFluidError, nullptr);
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_set_log_function(FLUID_DBG, nullptr, nullptr);
  });
}

struct SettingsDeleter {
  void operator()(fluid_settings_t* s) const { delete_fluid_settings(s); }
};
struct SynthDeleter {
  void operator()(fluid_synth_t* s) const { delete_fluid_synth(s); }
};

// The synthesizer's level before the limiter: General MIDI songs with many
// voices peak near full scale here, sparse ones well below it.
constexpr double kSynthGain = 0.5;

// The order matters: members are destroyed in reverse, so the synthesizer goes before the settings
// it was built from.
struct Synth {
  std::unique_ptr<fluid_settings_t, SettingsDeleter> settings;
  std::unique_ptr<fluid_synth_t, SynthDeleter> synth;
};

// Used for rendering and for checking a SoundFont, so a font that passes the check loads here
// under the same settings.
std::optional<Synth> createSynth(const std::string& soundFont, std::string& error) {
  quietFluid();
  Synth result;
  result.settings.reset(new_fluid_settings());
  if (!result.settings) {
    error = "cannot create the synthesizer's settings";
    return std::nullopt;
  }
  fluid_settings_t* settings = result.settings.get();
  fluid_settings_setnum(settings, "synth.sample-rate", kAudioSampleRate);
  fluid_settings_setnum(settings, "synth.gain", kSynthGain);
  fluid_settings_setint(settings, "synth.cpu-cores", 1);
  // Locking inside the library is switched off, so a synthesizer must stay with one thread.
  // renderMidi creates, drives and destroys it in a single call.
  fluid_settings_setint(settings, "synth.threadsafe-api", 0);
  // Loads samples when a preset is selected instead of reading the whole SoundFont at once.
  fluid_settings_setint(settings, "synth.dynamic-sample-loading", 1);
  fluid_settings_setint(settings, "synth.polyphony", 256);
  // The chorus costs a tenth of the render and adds little to General MIDI
  // songs that set their own chorus depth; the reverb stays.
  fluid_settings_setint(settings, "synth.chorus.active", 0);
  result.synth.reset(new_fluid_synth(settings));
  if (!result.synth) {
    error = "cannot create the synthesizer";
    return std::nullopt;
  }
  // Linear interpolation of the samples: at 44.1 kHz it is hard to tell
  // from the fourth-order default, at three quarters of the cost.
  fluid_synth_set_interp_method(result.synth.get(), -1, FLUID_INTERP_LINEAR);
  fluidError.clear();
  // The final 1 makes the channels take their presets from the font just loaded.
  if (fluid_synth_sfload(result.synth.get(), soundFont.c_str(), 1) == FLUID_FAILED) {
    error = soundFont + ": not a SoundFont libfluidsynth can load" +
            (fluidError.empty() ? std::string() : " (" + fluidError + ")");
    return std::nullopt;
  }
  return result;
}

// Seconds at each tick of a file, from its tempo changes (120 beats a minute
// until the first).
class TempoMap {
 public:
  // A division of 0 becomes 1, because secondsOver divides by it. Tempo changes are gathered from
  // all tracks, since a change in one applies to the others too.
  explicit TempoMap(const MidiFileData& file) : division_(file.division == 0 ? 1 : file.division) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> changes;
    for (const MidiTrack& track : file.tracks) {
      for (const MidiEvent& event : track.events) {
        if (event.status == 0xFF && event.metaType == kMetaTempo && event.data.size() >= 3) {
          // Three bytes, high byte first: 07 A1 20 is 500000 microseconds a quarter note, or 120
          // beats a minute. A tempo of 0 is dropped because it would make time stand still.
          const std::uint32_t tempo = (std::uint32_t{event.data[0]} << 16) |
                                      (std::uint32_t{event.data[1]} << 8) | event.data[2];
          if (tempo != 0) changes.emplace_back(event.tick, tempo);
        }
      }
    }
    // A stable sort keeps file order at equal ticks, so the last change at a tick is the one that
    // stays.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // A segment at tick 0 always exists, so the lookup in seconds finds one at or before any tick.
    segments_.push_back({0, 0.0, 500000});
    for (const auto& [tick, tempo] : changes) {
      Segment& last = segments_.back();
      // The previous tempo holds up to this tick. With a division of 480, a change at tick 960
      // after 500000 microseconds a quarter starts at 960 * 500000 / 1e6 / 480 = 1 second.
      const double seconds = last.seconds + secondsOver(tick - last.tick, last.tempo);
      if (tick == last.tick) {
        last.tempo = tempo;
      } else {
        segments_.push_back({tick, seconds, tempo});
      }
    }
  }

  double seconds(std::uint64_t tick) const {
    // Finds the first segment that starts after tick; the one before it applies. A tick exactly on
    // a change belongs to the new segment, with no ticks to add.
    auto it = std::upper_bound(segments_.begin(), segments_.end(), tick,
                               [](std::uint64_t t, const Segment& s) { return t < s.tick; });
    const Segment& segment = *(it - 1);
    return segment.seconds + secondsOver(tick - segment.tick, segment.tempo);
  }

 private:
  struct Segment {
    std::uint64_t tick;
    // The time at which the segment starts, summed over the segments before it.
    double seconds;
    std::uint32_t tempo;  // microseconds a quarter note
  };

  double secondsOver(std::uint64_t ticks, std::uint32_t tempo) const {
    return static_cast<double>(ticks) * tempo / 1e6 / division_;
  }

  double division_;
  std::vector<Segment> segments_;
};

std::size_t frameAt(double seconds) {
  return static_cast<std::size_t>(std::llround(std::max(0.0, seconds) * kAudioSampleRate));
}

struct TimedEvent {
  std::size_t frame;
  // Points into the parsed file, which must stay alive and unchanged while the events are used.
  const MidiEvent* event;
};

std::optional<MidiFileData> readFile(ByteSpan midiFile, std::string& error) {
  MidiReadError readError;
  auto file = readMidiFile(midiFile, MidiReadMode::kTolerant, readError);
  if (!file) {
    error = "the MIDI file cannot be read: " + readError.message;
    return std::nullopt;
  }
  // TempoMap takes the division as ticks a quarter note, which SMPTE timing does not provide.
  if (file->smpte()) {
    error = "the MIDI file counts time in SMPTE frames, which is not rendered";
    return std::nullopt;
  }
  return file;
}

double lengthSeconds(const MidiFileData& file, const TempoMap& tempo) {
  std::uint64_t end = 0;
  // The longest track sets the length; a file without tracks has length 0.
  for (const MidiTrack& track : file.tracks) end = std::max(end, track.endTick);
  return tempo.seconds(end);
}

// Missing data bytes count as 0. The library's results are ignored, so an event it refuses does
// not stop the render.
void apply(fluid_synth_t* synth, const MidiEvent& event) {
  if (event.isChannel()) {
    const int channel = event.channel();
    const int a = event.data.empty() ? 0 : event.data[0];
    const int b = event.data.size() < 2 ? 0 : event.data[1];
    switch (event.kind()) {
      case 0x80:
        fluid_synth_noteoff(synth, channel, a);
        break;
      case 0x90:
        // MIDI defines a note-on with velocity 0 as a note-off.
        if (b == 0) {
          fluid_synth_noteoff(synth, channel, a);
        } else {
          fluid_synth_noteon(synth, channel, a, b);
        }
        break;
      case 0xA0:
        fluid_synth_key_pressure(synth, channel, a, b);
        break;
      case 0xB0:
        fluid_synth_cc(synth, channel, a, b);
        break;
      case 0xC0:
        fluid_synth_program_change(synth, channel, a);
        break;
      case 0xD0:
        fluid_synth_channel_pressure(synth, channel, a);
        break;
      case 0xE0:
        // The bend is a 14-bit number with its low 7 bits first: 00 40 gives 64 << 7 = 8192, the
        // centre.
        fluid_synth_pitch_bend(synth, channel, a | (b << 7));
        break;
      default:
        break;
    }
  } else if (event.status == 0xF0 && !event.data.empty()) {
    // The payload without its closing F7.
    std::size_t length = event.data.size();
    if (event.data.back() == 0xF7) --length;
    fluid_synth_sysex(synth, reinterpret_cast<const char*>(event.data.data()),
                      static_cast<int>(length), nullptr, nullptr, nullptr, 0);
  }
}

// Frames rendered at a time between events.
constexpr std::size_t kBlockFrames = 1024;

}  // namespace

// Case counts and no dot is accepted: "MP3" and ".mp3" give nullopt.
std::optional<AudioFormat> parseAudioFormat(std::string_view name) {
  if (name == "mp3") return AudioFormat::kMp3;
  if (name == "ogg") return AudioFormat::kOgg;
  if (name == "flac") return AudioFormat::kFlac;
  if (name == "wav") return AudioFormat::kWav;
  return std::nullopt;
}

const char* audioExtension(AudioFormat format) {
  switch (format) {
    case AudioFormat::kMp3:
      return "mp3";
    case AudioFormat::kOgg:
      return "ogg";
    case AudioFormat::kFlac:
      return "flac";
    case AudioFormat::kWav:
      return "wav";
  }
  return "mp3";
}

// Song and tail are rounded separately and then added. renderMidi takes its total from here, so
// both agree on the length.
std::size_t audioFrameCount(double songSeconds) {
  return frameAt(songSeconds) + frameAt(kAudioTailSeconds);
}

// The length without the tail. The reason for a failure is dropped, so an unreadable file and one
// in SMPTE time both give nullopt.
std::optional<double> midiFileSeconds(ByteSpan midiFile) {
  std::string error;
  const auto file = readFile(midiFile, error);
  if (!file) return std::nullopt;
  return lengthSeconds(*file, TempoMap(*file));
}

// The order is the preference, because findSoundFont takes the first file that opens.
std::vector<std::string> defaultSoundFontPaths() {
  return {
      "/usr/share/sounds/sf2/FluidR3_GM.sf2",              // fluid-soundfont-gm
      "/usr/share/sounds/sf2/TimGM6mb.sf2",                // timgm6mb-soundfont
      "/usr/share/sounds/sf3/MuseScore_General.sf3",       // musescore-general-soundfont
      "/usr/share/sounds/sf2/MuseScore_General_Full.sf2",  // musescore-general-soundfont-lossless
      "/usr/share/sounds/sf2/default-GM.sf2",              // the system's chosen defaults
      "/usr/share/sounds/sf3/default-GM.sf3",
  };
}

std::optional<std::string> findDefaultSoundFont() { return findSoundFont(defaultSoundFontPaths()); }

std::optional<std::string> findSoundFont(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    std::ifstream file(path, std::ios::binary);
    // Opening is the whole test here; checkSoundFont looks at the contents.
    if (file) return path;
  }
  return std::nullopt;
}

std::string missingSoundFontMessage() {
  return "no General MIDI SoundFont found: install one of the Debian packages fluid-soundfont-gm, "
         "timgm6mb-soundfont or musescore-general-soundfont, or name a SoundFont file with "
         "--soundfont FILE";
}

// Runs the cheap tests first, so a wrong or shortened file gets a clear message before the costly
// load.
bool checkSoundFont(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // RIFF, its size, "sfbk", then the INFO list every SoundFont starts with.
  char header[24] = {};
  // A file shorter than 24 bytes leaves zeros in the rest of the header, so one of the tags below
  // does not match.
  file.read(header, sizeof header);
  // The size is stored low byte first. The casts to unsigned char keep bytes from 0x80 up from
  // turning negative.
  const auto riffSize = static_cast<std::uint64_t>(static_cast<unsigned char>(header[4])) |
                        static_cast<std::uint64_t>(static_cast<unsigned char>(header[5])) << 8 |
                        static_cast<std::uint64_t>(static_cast<unsigned char>(header[6])) << 16 |
                        static_cast<std::uint64_t>(static_cast<unsigned char>(header[7])) << 24;
  file.seekg(0, std::ios::end);
  const auto fileSize = static_cast<std::uint64_t>(file.tellg());
  if (std::memcmp(header, "RIFF", 4) != 0 ||
      std::memcmp(header + 8, "sfbk", 4) != 0 || std::memcmp(header + 12, "LIST", 4) != 0 ||
      std::memcmp(header + 20, "INFO", 4) != 0) {
    error = path + ": not a SoundFont (no RIFF sfbk header)";
    return false;
  }
  // The RIFF size leaves out the first 8 bytes: a file of 1000 bytes may state at most 992. Extra
  // bytes at the end are accepted.
  if (riffSize + 8 > fileSize) {
    error = path + ": not a SoundFont libfluidsynth can load (the file is cut short)";
    return false;
  }
  // A header alone proves little: libfluidsynth must load it.
  return createSynth(path, error).has_value();
}

// Returns false with error set when the file, the SoundFont or the sink fails. The sink may have
// received frames by then.
bool renderMidi(ByteSpan midiFile, const AudioRenderOptions& options, PcmSink& sink,
                std::string& error) {
  const auto file = readFile(midiFile, error);
  if (!file) return false;
  const TempoMap tempo(*file);

  std::vector<TimedEvent> events;
  for (const MidiTrack& track : file->tracks) {
    for (const MidiEvent& event : track.events) {
      // Meta events make no sound; their tempo changes are already in the TempoMap.
      if (event.isChannel() || event.status == 0xF0) {
        events.push_back({frameAt(tempo.seconds(event.tick)), &event});
      }
    }
  }
  // Tracks in file order at one frame; events within a track in their order.
  std::stable_sort(events.begin(), events.end(),
                   [](const TimedEvent& a, const TimedEvent& b) { return a.frame < b.frame; });
  const std::size_t totalFrames = audioFrameCount(lengthSeconds(*file, tempo));

  // Comes after the parsing, so a bad MIDI file fails without the cost of loading a SoundFont.
  auto synth = createSynth(options.soundFont, error);
  if (!synth) return false;
  fluid_synth_t* fluid = synth->synth.get();

  PeakLimiter limiter(kAudioCeiling, kAudioSampleRate);
  std::vector<float> rendered(kBlockFrames * kAudioChannels);
  std::vector<float> limited(kBlockFrames * kAudioChannels);
  std::size_t frame = 0;
  std::size_t next = 0;
  bool sinkFailed = false;

  // Renders up to frame `until` through the limiter into the sink.
  const auto renderUntil = [&](std::size_t until) {
    while (frame < until && !sinkFailed) {
      const std::size_t count = std::min(kBlockFrames, until - frame);
      // Left and right go into one buffer at offsets 0 and 1 with a step of 2, which gives
      // interleaved stereo.
      fluid_synth_write_float(fluid, static_cast<int>(count), rendered.data(), 0, 2,
                              rendered.data(), 1, 2);
      // The limiter holds frames back, so out can be smaller than count, even 0. frame therefore
      // advances by what was rendered, not by what came out.
      const std::size_t out = limiter.process(rendered.data(), count, limited.data());
      if (out > 0 && !sink.write({limited.data(), out * kAudioChannels})) sinkFailed = true;
      frame += count;
    }
  };

  while (next < events.size() && !sinkFailed) {
    // An event past the end is moved to the last frame. The inner loop must apply the same limit,
    // or such an event would never be consumed and the outer loop would not end.
    const std::size_t at = std::min(events[next].frame, totalFrames);
    renderUntil(at);
    while (next < events.size() && std::min(events[next].frame, totalFrames) == at) {
      apply(fluid, *events[next].event);
      ++next;
    }
  }
  renderUntil(totalFrames);
  if (!sinkFailed) {
    // The frames the limiter still holds, at most its latency, come out here; without them the end
    // of the audio would be missing.
    std::vector<float> tail(limiter.latency() * kAudioChannels);
    const std::size_t out = limiter.flush(tail.data());
    if (out > 0 && !sink.write({tail.data(), out * kAudioChannels})) sinkFailed = true;
  }
  if (sinkFailed) {
    error = "the audio encoder stopped";
    return false;
  }
  return true;
}

namespace {

class Pcm16Sink : public PcmSink {
 public:
  bool write(std::span<const float> frames) override {
    samples.reserve(samples.size() + frames.size());
    for (const float sample : frames) {
      // Maps 1.0 to 32767 and 0.5 to 16384. Nothing is clamped here, so samples have to arrive
      // within -1.0 to 1.0: 1.1 would give 36044, more than 16 bits can hold.
      samples.push_back(static_cast<std::int16_t>(std::lrintf(sample * 32767.0f)));
    }
    return true;
  }
  std::vector<std::int16_t> samples;
};

}  // namespace

std::optional<std::vector<std::int16_t>> renderMidiToPcm16(ByteSpan midiFile,
                                                           const AudioRenderOptions& options,
                                                           std::string& error) {
  Pcm16Sink sink;
  if (!renderMidi(midiFile, options, sink, error)) return std::nullopt;
  return std::move(sink.samples);
}

// The encoder comes first, so a format that cannot start fails before any rendering.
std::optional<Bytes> renderMidiToAudio(ByteSpan midiFile, AudioFormat format,
                                       const AudioRenderOptions& options, std::string& error) {
  auto encoder = AudioEncoder::create(format, error);
  if (!encoder) return std::nullopt;
  std::string renderError;
  if (!renderMidi(midiFile, options, *encoder, renderError)) {
    std::string encoderError;
    // After a failed write, finish returns the encoder's own reason, which says more than
    // renderMidi's general message. If the encoder is fine, its partial output is dropped and the
    // render's error is reported.
    if (!encoder->finish(encoderError) && !encoderError.empty()) {
      error = encoderError;
    } else {
      error = renderError;
    }
    return std::nullopt;
  }
  return encoder->finish(error);
}

}  // namespace zum
