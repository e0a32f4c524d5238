// Writing an embeddings file: the header listing the chunks, then the
// metadata (optional), the vocabulary, the storage and the norms (optional),
// each chunk by its own writer.
//
// Every part is borrowed as a ChunkRef (chunks/chunk.h), so any vocabulary
// kind (SimpleVocab, the subword vocabularies, a loaded file's VocabWrap)
// goes with any storage kind (NdArray, DenseRows, MmapArray, QuantizedArray,
// QuantizedRows, a loaded file's StorageWrap):
//
//   write_embeddings_file(out, {.metadata = metadata, .vocab = vocab,
//                               .storage = matrix, .norms = norms}, observer);
//
// A loaded file written again with its own parts gives the same bytes.
// The chunks are written in the order above, each when the one before it
// is done, so a part may be produced while an earlier one is written (the
// fastText conversion computes the norms while it writes the matrix).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chunks/chunk.h"
#include "error/error.h"
#include "io/atomic_output.h"
#include "io/observer.h"
#include "io/writer.h"

namespace varn {

struct FileParts {
  std::optional<ChunkRef> metadata;  // a Metadata chunk, or none
  ChunkRef vocab;                    // a vocabulary chunk of any kind
  ChunkRef storage;                  // an NdArray or QuantizedArray chunk
  std::optional<ChunkRef> norms;     // an NdNorms chunk, or none
};

// The part of an optional value: none when it has none.
template <class T>
std::optional<ChunkRef> optional_part(const std::optional<T>& part) {
  if (!part) return std::nullopt;
  return ChunkRef(*part);
}

// Writes the header and the chunks through `w`, which is not flushed. A
// vocabulary that addresses more rows than the storage has (MatrixShape
// error) or norms that are not one per word (Format error) are refused
// before anything is written, as such a file would not load as it should.
// Parts of the wrong kind (a storage chunk as the vocabulary, ...) are an
// internal fault.
Status write_embeddings(BufWriter& w, const FileParts& parts);

// Writes a whole embeddings file at `path` through the one atomic output
// path (io/atomic_output.h): the file replaces `path` only once complete and
// on disk, and on any failure or stop `path` is left as it was. `observer`
// (may be nullptr) is asked as the data goes out (every kPollBytes of a
// large matrix) and, told `last_stage` first (when not empty), before the
// file is put in place. With `count_bytes`, the parts are first written to
// a counting writer (BufWriter::kCounting) for the file's size, and the
// observer is told the bytes written against it every few megabytes
// (BufWriter::report_progress), ending at the size.
WriteStatus write_embeddings_file(const std::string& path, const FileParts& parts,
                                  Observer* observer, std::string_view last_stage = {},
                                  bool count_bytes = false);

}  // namespace varn
