// A ByteSource read ahead on a thread of its own: the next blocks of a
// decompressing source are decompressed while the reader above parses the
// last ones, so a conversion of a compressed file takes about the longer of
// the two, not their sum.
#pragma once

#include <memory>

#include "io/source.h"

namespace varn {

// Reads `inner` ahead, 16 blocks of 1 MB at most: enough that the
// decompression goes on while the reader above parses what it took last.
// Only for a source over a regular file: the thread must never wait for data that may not come (a
// pipe), since the source's end joins it. `inner`'s reader asks its
// observer from that thread.
std::unique_ptr<ByteSource> read_ahead(std::unique_ptr<ByteSource> inner);

}  // namespace varn
