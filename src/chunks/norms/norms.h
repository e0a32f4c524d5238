// Norms of the word vectors before they were scaled to unit length.
//
// Chunk (identifier 6):
//   u64 chunk length = 12 + pad + 4 * n
//   u64 n | u32 type id 10 (f32)
//   pad zero bytes (1 to 4) so the values start at a multiple of 4
//   n f32, word 0 first
#pragma once

#include <span>
#include <vector>

#include "chunks/chunk.h"
#include "error/error.h"
#include "io/reader.h"
#include "io/writer.h"

namespace varn {

// Writes the norms chunk for `norms`, word 0 first.
Status write_norms_chunk(BufWriter& w, std::span<const float> norms);

class NdNorms {
 public:
  explicit NdNorms(std::vector<float> norms) : norms_(std::move(norms)) {}

  static Result<NdNorms> read_chunk(BufReader& r);
  Status write_chunk(BufWriter& w) const { return write_norms_chunk(w, norms_); }
  static constexpr ChunkIdentifier chunk_identifier() { return ChunkIdentifier::NdNorms; }

  size_t size() const { return norms_.size(); }
  const std::vector<float>& values() const { return norms_; }

 private:
  std::vector<float> norms_;
};

}  // namespace varn
