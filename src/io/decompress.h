// Compressed streams: gzip (one member or several, as pigz and bgzip write
// them), bzip2, xz and zstd, told from their magic bytes and decompressed
// as a stream, a block at a time, into whatever reads them.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "io/reader.h"
#include "io/source.h"

namespace varn {

enum class Compression { Gzip, Bzip2, Xz, Zstd };

// "gzip", "bzip2", "xz", "zstd".
std::string_view compression_name(Compression c);

// The compression whose magic bytes `head` starts with, if any.
std::optional<Compression> detect_compression(std::string_view head);

// The decompressed bytes of the stream `compressed` reads from its
// position on, to the end of its data: every gzip member, every xz and
// zstd frame (and zstd's skippable frames), every bzip2 stream. Data after
// the last whole stream that does not begin another one, a stream that
// ends early, a bad checksum and damaged blocks fail the read with an
// InvalidData error naming the compression, the decompressor's reason and
// the compressed byte where it stopped. `compressed` (not owned) asks its
// observer as it reads, so a stop is seen as for a plain file.
std::unique_ptr<ByteSource> decompressing_source(Compression c, BufReader& compressed);

}  // namespace varn
