// A switch for the output-file tests: linked into their program in place of
// the product's createUnnamedFile (common/unnamed_file.h), it can make every
// write take the named-file path, as on a system without unnamed files.
#pragma once

namespace zum {

// With false, createUnnamedFile fails as where there are no unnamed files.
void allowUnnamedTemporaries(bool allowed);

}  // namespace zum
