#include "midi_check.h"

#include <string>

namespace zum::testing {

std::string midiStructureError(const Bytes& file) {
  if (file.size() < 14 || std::string(file.begin(), file.begin() + 4) != "MThd") {
    return "no header chunk";
  }
  const std::size_t tracks = std::size_t{file[10]} << 8 | file[11];
  std::size_t at = 14;
  for (std::size_t t = 0; t < tracks; ++t) {
    if (file.size() - at < 8 || std::string(file.begin() + static_cast<long>(at),
                                            file.begin() + static_cast<long>(at) + 4) != "MTrk") {
      return "track chunk " + std::to_string(t) + " missing";
    }
    const std::size_t length = loadBe32(file.data() + at + 4);
    at += 8;
    if (file.size() - at < length) return "track chunk runs past the file";
    const std::size_t end = at + length;
    bool ended = false;
    while (at < end && !ended) {
      int deltaBytes = 0;
      while (at < end && (file[at] & 0x80) != 0) {
        ++at;
        ++deltaBytes;
      }
      if (at >= end || ++deltaBytes > 4) return "bad delta";
      ++at;
      if (at >= end || file[at] < 0x80) return "event without status byte";
      const std::uint8_t status = file[at++];
      std::size_t dataBytes = 0;
      if (status == 0xFF) {
        if (end - at < 2) return "short meta event";
        ended = file[at] == 0x2F;
        // Type, then the length as a variable-length quantity.
        std::size_t metaLength = 0;
        std::size_t lengthBytes = 0;
        do {
          if (at + 1 + lengthBytes >= end || lengthBytes == 4) return "bad meta event length";
          metaLength = (metaLength << 7) | (file[at + 1 + lengthBytes] & 0x7F);
        } while ((file[at + 1 + lengthBytes++] & 0x80) != 0);
        dataBytes = 1 + lengthBytes + metaLength;
      } else if ((status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0) {
        dataBytes = 1;
      } else if (status >= 0xF0) {
        return "unexpected system event";
      } else {
        dataBytes = 2;
      }
      if (end - at < dataBytes) return "event runs past its track";
      if (status != 0xFF) {
        for (std::size_t i = 0; i < dataBytes; ++i) {
          if (file[at + i] >= 0x80) return "data byte above 127";
        }
      }
      at += dataBytes;
    }
    if (!ended || at != end) return "track does not close with its end of track";
  }
  if (at != file.size()) return "bytes after the last track";
  return {};
}
}  // namespace zum::testing
