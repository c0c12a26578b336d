// A song's audio: its Standard MIDI File image played through a General MIDI
// SoundFont by libfluidsynth, in this process, and encoded in memory.
//
// The render is exact and repeatable: every event of the file is applied at
// its own sample (its time from the file's tempo map, rounded to the nearest
// frame of 44.1 kHz stereo), so frame 0 is the song's time 0 and the same file
// and SoundFont give the same samples. After the file's last event a release
// tail of kAudioTailSeconds lets the notes ring out, so a render lasts the
// song's length plus the tail, to the frame. A look-ahead peak limiter keeps
// every sample within kAudioCeiling (-1 dBFS): loud passages are turned down
// smoothly, before they arrive, instead of clipping.
//
// Only the SoundFont samples the song's programs use are loaded, so memory
// follows the song, not the size of the SoundFont.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace zum {

inline constexpr int kAudioSampleRate = 44100;
inline constexpr int kAudioChannels = 2;
inline constexpr double kAudioTailSeconds = 2.0;
inline constexpr float kAudioCeiling = 0.8912509f;  // -1 dBFS

enum class AudioFormat { kMp3, kOgg, kFlac, kWav };

// "mp3", "ogg", "flac" or "wav"; none otherwise.
std::optional<AudioFormat> parseAudioFormat(std::string_view name);
// The file name extension without its dot: "mp3", "ogg", "flac", "wav".
const char* audioExtension(AudioFormat format);

// Where the rendered samples go: interleaved stereo frames of floats within
// [-kAudioCeiling, kAudioCeiling], in order. False stops the render (the
// sink keeps its reason).
class PcmSink {
 public:
  virtual ~PcmSink() = default;
  virtual bool write(std::span<const float> interleavedFrames) = 0;
};

// The frames of a render for a song whose last event is at songSeconds.
std::size_t audioFrameCount(double songSeconds);

// The length of the file in seconds (to its last end of track), by its tempo
// map; none when the image cannot be read.
std::optional<double> midiFileSeconds(ByteSpan midiFile);

// SoundFonts where Debian's General MIDI SoundFont packages install them, in
// the order they are tried.
std::vector<std::string> defaultSoundFontPaths();
// The first readable one of candidates; none when there is none.
std::optional<std::string> findSoundFont(const std::vector<std::string>& candidates);
// findSoundFont(defaultSoundFontPaths()).
std::optional<std::string> findDefaultSoundFont();
// What to say when there is none: the packages and the option.
std::string missingSoundFontMessage();

// Checks that path can be read and holds a SoundFont (a RIFF "sfbk" file
// libfluidsynth loads); false with error set to the reason.
bool checkSoundFont(const std::string& path, std::string& error);

struct AudioRenderOptions {
  std::string soundFont;  // a SoundFont file (.sf2, or .sf3 as libfluidsynth reads it)
};

// Renders midiFile into sink. False with error set when the image cannot be
// read, the SoundFont cannot be loaded or the sink refuses the samples.
bool renderMidi(ByteSpan midiFile, const AudioRenderOptions& options, PcmSink& sink,
                std::string& error);

// The render as 16-bit interleaved stereo samples; none with error set.
std::optional<std::vector<std::int16_t>> renderMidiToPcm16(ByteSpan midiFile,
                                                           const AudioRenderOptions& options,
                                                           std::string& error);

// The render encoded as a whole file: MP3 by LAME (44.1 kHz stereo, 192 kbit/s,
// with the encoder-delay tag that lets players start at frame 0), Ogg Vorbis,
// FLAC or 16-bit WAV by libsndfile. The same input gives the same bytes.
std::optional<Bytes> renderMidiToAudio(ByteSpan midiFile, AudioFormat format,
                                       const AudioRenderOptions& options, std::string& error);

// An encoder as a sink: samples in, the file's bytes out by finish().
class AudioEncoder : public PcmSink {
 public:
  // none with error set when the encoder cannot start.
  static std::unique_ptr<AudioEncoder> create(AudioFormat format, std::string& error);
  // The whole file; none with error set when the encoder failed.
  virtual std::optional<Bytes> finish(std::string& error) = 0;
};

}  // namespace zum
