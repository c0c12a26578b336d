// Writes the karaoke screen's subtitle script of one song to standard output,
// the script ZUM2MIDI --video draws, for the scripted pipeline of the video
// benchmark (ffmpeg's subtitles filter draws the same script).
//   zum_karaoke_script ARCHIVE_DIR SONG
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/archive_file_set.h"
#include "archive/archive_index.h"
#include "driver/song_conversion.h"
#include "singalong/ass_subtitles.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: zum_karaoke_script ARCHIVE_DIR SONG\n", stderr);
    return 2;
  }
  zum::DiskFileOpener opener(argv[1]);
  std::string error;
  const auto index = zum::ArchiveIndex::read(opener, error);
  zum::SongBlob blob;
  if (!index || !index->readSong(static_cast<std::uint32_t>(std::atoi(argv[2])), blob, error)) {
    std::fprintf(stderr, "zum_karaoke_script: %s\n", error.c_str());
    return 1;
  }
  zum::NullConsole silent;
  zum::ConversionOptions options;
  options.timeline = true;
  const zum::SongConversion song = zum::convertSong(blob, silent, options);
  std::fputs(zum::timelineToAss(song.timeline).c_str(), stdout);
  return 0;
}
