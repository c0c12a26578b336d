/*
 * Turns one song's MIDI bytes and lyric timeline into the sing-along files, held in memory as
 * names and bytes. The list of names drives the work: makeSingAlongFiles walks what
 * singAlongFileNames returns and picks each file's content by comparing its name, so a name
 * changed in one must change in the other. Audio is rendered at most once and copied into each
 * file that needs it.
 */
#include "singalong/singalong_outputs.h"


#include "singalong/ass_subtitles.h"
#include "singalong/ultrastar_song.h"

namespace zum {
namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string audioName(std::string_view stem, const SingAlongOptions& options) {
  return std::string(stem) + "." + audioExtension(options.audioFormat());
}

}  // namespace

std::vector<std::string> singAlongFileNames(std::string_view stem, const SingAlongOptions& options,
                                            bool withLyrics) {
  std::vector<std::string> names;
  const std::string base(stem);
  if (options.audio) names.push_back(audioName(stem, options));
  if (withLyrics && options.ass) names.push_back(base + ".ass");
  // The song gets a folder of its own: stem "12" gives "12/12.txt" with the audio beside it.
  if (withLyrics && options.ultrastar) {
    names.push_back(base + "/" + base + ".txt");
    names.push_back(base + "/" + audioName(stem, options));
  }
  return names;
}

// Cuts at the last slash: "12/12.txt" gives "12", and "12.ass" gives an empty string.
std::string folderOf(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash));
}

bool makeSingAlongFiles(std::string_view stem, ByteSpan midiFile, const LyricTimeline& timeline,
                        const SingAlongOptions& options, std::vector<OutputFile>& files,
                        std::string& error, const Bytes* renderedAudio) {
  const bool withLyrics = !timeline.empty();
  std::optional<Bytes> rendering;
  const Bytes* audio = renderedAudio;
  // Must hold whenever the name list has an audio file, or the last branch below would dereference
  // null.
  if (audio == nullptr && (options.audio || (options.ultrastar && withLyrics))) {
    if (options.renderAudio == nullptr) {
      error = "this program renders no audio";
      return false;
    }
    AudioRenderOptions render;
    render.soundFont = options.soundFont;
    rendering = options.renderAudio(midiFile, options.audioFormat(), render, error);
    // Failures return before the loop, so files is then unchanged.
    if (!rendering) return false;
    audio = &*rendering;
  }
  const std::string base(stem);
  for (const std::string& name : singAlongFileNames(stem, options, withLyrics)) {
    OutputFile file{name, {}};
    if (name == base + ".ass") {
      file.bytes = bytesOf(timelineToAss(timeline));
    } else if (name == base + "/" + base + ".txt") {
      UltraStarHeader header;
      // The archive names no singer; games list songs by artist and refuse
      // a song without one, so the song's number stands in.
      header.artist = "Song " + base;
      // A bare name without the folder, as both files share it.
      header.audioFile = audioName(stem, options);
      file.bytes = bytesOf(timelineToUltraStar(timeline, header));
    } else {
      file.bytes = *audio;
    }
    files.push_back(std::move(file));
  }
  return true;
}

}  // namespace zum
