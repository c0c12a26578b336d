// Structural check of a Standard MIDI File as the converter writes it, for
// tests and fuzz targets that cannot run an outside reader on every input.
#pragma once

#include <string>

#include "common/bytes.h"

namespace zum::testing {

// Empty when the file is well-formed: the header, the chunk lengths, and
// inside every track variable-length deltas of at most four bytes, a status
// byte on every event (the converter never uses running status), data bytes
// below 0x80 and a final end of track. Otherwise what is wrong.
std::string midiStructureError(const Bytes& file);

}  // namespace zum::testing
