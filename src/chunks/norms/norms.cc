/*
 * Reads the norms chunk into an owned vector and writes one from borrowed values. Both directions
 * walk the same fields in the same order, so a layout change has to be made in both.
 */
#include "chunks/norms/norms.h"

#include "chunks/chunk.h"
#include "io/coding.h"

namespace varn {

Result<NdNorms> NdNorms::read_chunk(BufReader& r) {
  VARN_TRY(ensure_chunk_type(r, ChunkIdentifier::NdNorms));
  // Read only to move past it: n below decides how much is taken.
  VARN_TRY(read_le<uint64_t>(r, "Cannot read norms chunk length"));
  VARN_TRY_ASSIGN(uint64_t n, read_le<uint64_t>(r, "Cannot read norms vector length"));
  VARN_TRY(ensure_data_type<float>(r));
  VARN_TRY(skip_padding(r, sizeof(float)));
  uint64_t bytes;
  if (!checked_mul(n, sizeof(float), bytes)) {
    return Error::read_error("Cannot read norms", IoError::unexpected_eof());
  }
  VARN_TRY(ensure_remaining(r, bytes, "Cannot read norms"));
  std::vector<float> norms(static_cast<size_t>(n));
  VARN_TRY_READ(r.read_exact(norms.data(), static_cast<size_t>(bytes)), "Cannot read norms");
  return NdNorms(std::move(norms));
}

Status write_norms_chunk(BufWriter& w, std::span<const float> norms) {
  VARN_TRY(write_le<uint32_t>(w, static_cast<uint32_t>(ChunkIdentifier::NdNorms),
                              "Cannot write norms chunk identifier"));
  // The 20 bytes between here and the padding are a multiple of 4, so the alignment found here
  // still holds there.
  VARN_TRY_ASSIGN(uint64_t pos,
                  writer_position(w, "Cannot get file position for computing padding"));
  uint64_t pad = padding(pos, sizeof(float));
  uint64_t n = norms.size();
  // 12 is the u64 n plus the u32 type id; three norms with a pad of 4 give 12 + 4 + 12 = 28.
  VARN_TRY(write_le<uint64_t>(w, 12 + pad + 4 * n, "Cannot write norms chunk length"));
  VARN_TRY(write_le<uint64_t>(w, n, "Cannot write norms vector length"));
  VARN_TRY(
      write_le<uint32_t>(w, TypeId<float>::value, "Cannot write norms vector type identifier"));
  VARN_TRY(write_padding(w, pad));
  VARN_TRY(write_bytes(w, norms.data(), norms.size() * sizeof(float), "Cannot write norm"));
  return Status::success();
}

}  // namespace varn
