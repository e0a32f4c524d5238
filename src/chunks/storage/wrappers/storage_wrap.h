// One storage of any kind, as a loaded file (or the import) holds it.
#pragma once

#include <span>
#include <variant>

#include "chunks/storage/array/mmap/mmap_array.h"
#include "chunks/storage/array/ndarray.h"
#include "chunks/storage/storage.h"
#include "error/error.h"
#include "io/reader.h"

namespace varn {

class StorageWrap {
 public:
  using Variant = std::variant<NdArray, MmapArray>;

  template <class S>
  StorageWrap(S storage) : v_(std::move(storage)) {}

  // Peeks at the chunk identifier and maps the chunk with its kind's loader.
  static Result<StorageWrap> mmap_chunk(BufReader& r);

  Shape shape() const {
    return std::visit([](const auto& s) { return s.shape(); }, v_);
  }
  EmbeddingRow embedding(uint64_t idx) const {
    return std::visit([&](const auto& s) { return s.embedding(idx); }, v_);
  }
  Matrix embeddings(std::span<const uint64_t> rows) const {
    return std::visit([&](const auto& s) { return s.embeddings(rows); }, v_);
  }
  void add_row_to(uint64_t idx, float* acc) const {
    std::visit([&](const auto& s) { s.add_row_to(idx, acc); }, v_);
  }

  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

}  // namespace varn
