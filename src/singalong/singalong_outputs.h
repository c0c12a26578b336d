// The sing-along files of one converted song, beside its MIDI file:
//   <n>.<ext>      the rendered audio (--audio; mp3 unless another format is named)
//   <n>.ass        karaoke subtitles (--ass)
//   <n>/<n>.txt    the singing-game song, in a folder of its own (--ultrastar),
//   <n>/<n>.<ext>  with its audio
// A song without lyrics gets its audio and no lyric file (nor the folder,
// which would hold no song to sing).
//
// Everything is made in memory as {name relative to the output directory,
// bytes}; the caller writes the files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_render.h"
#include "common/bytes.h"
#include "lyrics/lyric_timeline.h"

namespace zum {

// Renders a MIDI file image to an audio file (renderMidiToAudio, which only
// the media program links).
using AudioRenderer = std::optional<Bytes> (*)(ByteSpan midiFile, AudioFormat format,
                                               const AudioRenderOptions& options,
                                               std::string& error);

struct SingAlongOptions {
  std::optional<AudioFormat> audio;  // --audio
  bool ass = false;                  // --ass
  bool ultrastar = false;            // --ultrastar
  std::string soundFont;             // resolved before any work
  AudioRenderer renderAudio = nullptr;  // needed for the audio files

  bool any() const { return audio.has_value() || ass || ultrastar; }
  bool needsAudio() const { return audio.has_value() || ultrastar; }
  // The format of every rendered file: the one --audio names, else MP3.
  AudioFormat audioFormat() const { return audio.value_or(AudioFormat::kMp3); }
};

struct OutputFile {
  std::string name;  // relative: "12.mp3" or "12/12.txt"
  Bytes bytes;
};

// The files the options ask for for song stem, in the order they are
// written; withLyrics false leaves out the lyric files.
std::vector<std::string> singAlongFileNames(std::string_view stem, const SingAlongOptions& options,
                                            bool withLyrics);

// The folder a name lies in ("12" for "12/12.txt"); empty for a plain name.
std::string folderOf(std::string_view name);

// Makes the files of a converted song (its MIDI file image and timeline), as
// singAlongFileNames names them; the audio is rendered once for all. False
// with error set when the audio cannot be rendered.
// renderedAudio, when given, is that audio made already (in the format of
// options.audioFormat()), used instead of rendering it again.
bool makeSingAlongFiles(std::string_view stem, ByteSpan midiFile, const LyricTimeline& timeline,
                        const SingAlongOptions& options, std::vector<OutputFile>& files,
                        std::string& error, const Bytes* renderedAudio = nullptr);

// The SoundFont to use: the one named (checked), else the first of Debian's
// General MIDI SoundFonts that is installed. None with error set. (In
// zum_singalong_audio, with the audio libraries.)
std::optional<std::string> resolveSoundFont(const std::string& named, std::string& error);

}  // namespace zum
