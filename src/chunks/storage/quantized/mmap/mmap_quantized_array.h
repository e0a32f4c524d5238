// Product-quantized matrix whose codes and per-row norms are served from
// read-only mappings of the file; the codebooks and projection are read into
// memory.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chunks/storage/quantized/product_quantizer.h"
#include "chunks/storage/quantized/quantized_array.h"
#include "chunks/storage/storage.h"
#include "error/error.h"
#include "io/mmap.h"
#include "io/reader.h"
#include "io/writer.h"

namespace varn {

class MmapQuantizedArray : public QuantizedStorage<MmapQuantizedArray> {
 public:
  // Loads the QuantizedArray chunk at the reader's position, mapping its
  // codes; afterwards the reader stands on the first byte after the codes.
  // Every size is checked against what the file still holds before anything
  // is allocated or mapped. A quantized length of 0, or a chunk without
  // centroids or without reconstructed values, is an internal fault.
  static Result<MmapQuantizedArray> mmap_chunk(BufReader& r);

  static constexpr std::string_view kKindName = "MmapQuantizedArray";

  const ProductQuantizer& quantizer() const { return quantizer_; }
  // The per-row norms, N values in the mapping; nullptr when the file has none.
  const float* norms() const { return norm_values(); }

  // The mapped codes and the norms, read in place; N is the mapped length
  // divided by Q.
  QuantizedRows rows() const {
    return QuantizedRows(quantizer_, codes_.data(), codes_.size() / quantizer_.quantized_len(),
                         norm_values(), scan_cache_.get());
  }

 private:
  MmapQuantizedArray(ProductQuantizer quantizer, Mapping codes, std::optional<Mapping> norms)
      : quantizer_(std::move(quantizer)), codes_(std::move(codes)), norms_(std::move(norms)) {}

  ProductQuantizer quantizer_;
  Mapping codes_;                 // exactly N x Q bytes
  std::optional<Mapping> norms_;  // N f32 values, aligned (checked when mapped)
  std::shared_ptr<QuantizedScanCache> scan_cache_ = std::make_shared<QuantizedScanCache>();

  const float* norm_values() const {
    return norms_ ? reinterpret_cast<const float*>(norms_->data()) : nullptr;
  }
};

}  // namespace varn
