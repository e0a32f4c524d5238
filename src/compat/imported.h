// What an importer reads another tool's file into: an embeddings container
// held in memory, over one of the vocabulary kinds the importers build and
// a dense matrix (word vectors keep theirs in the blocks they were read
// into), written out with write_embeddings_file (embeddings/write_file.h).
#pragma once

#include <variant>

#include "chunks/storage/array/ndarray.h"
#include "chunks/vocab/simple/simple_vocab.h"
#include "chunks/vocab/subword/subword_vocab.h"
#include "compat/vectors/word_vectors.h"
#include "embeddings/embeddings.h"
#include "embeddings/write_file.h"

namespace varn {

using ImportedEmbeddings =
    std::variant<Embeddings<SimpleVocab, NdArray>, Embeddings<FastTextSubwordVocab, NdArray>,
                 Embeddings<FloretSubwordVocab, NdArray>, WordVectorsEmbeddings>;

// The parts to write, borrowed from `embeddings`.
inline FileParts file_parts(const ImportedEmbeddings& embeddings) {
  return std::visit([](const auto& e) { return e.file_parts(); }, embeddings);
}

}  // namespace varn
