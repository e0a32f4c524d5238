// One storage of any kind, as a loaded file (or the import) holds it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "chunks/storage/array/mmap/mmap_array.h"
#include "chunks/storage/array/ndarray.h"
#include "chunks/storage/quantized/mmap/mmap_quantized_array.h"
#include "chunks/storage/quantized/quantized_array.h"
#include "chunks/storage/storage.h"
#include "error/error.h"
#include "io/reader.h"
#include "io/writer.h"

namespace varn {

static_assert(Storage<NdArray> && Storage<QuantizedArray> && Storage<MmapArray> &&
              Storage<MmapQuantizedArray>);

class StorageWrap {
 public:
  // Loading a file gives MmapArray or MmapQuantizedArray; the other two hold
  // storages built in memory. The in-memory quantized kind is held through a
  // pointer.
  using Variant =
      std::variant<NdArray, std::unique_ptr<QuantizedArray>, MmapArray, MmapQuantizedArray>;

  template <class S>
  StorageWrap(S storage) : v_(std::move(storage)) {}
  StorageWrap(QuantizedArray storage) : v_(std::make_unique<QuantizedArray>(std::move(storage))) {}

  // Peeks at the chunk identifier and maps the chunk with its kind's loader.
  static Result<StorageWrap> mmap_chunk(BufReader& r);

  // Calls `f` with the storage held, looking through the owning pointer.
  // Defined before the operations below, which need its deduced type.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(
        [&](const auto& s) -> decltype(auto) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>,
                                       std::unique_ptr<QuantizedArray>>) {
            return f(*s);
          } else {
            return f(s);
          }
        },
        v_);
  }

  Shape shape() const {
    return visit([](const auto& s) { return s.shape(); });
  }
  EmbeddingRow embedding(uint64_t idx) const {
    return visit([&](const auto& s) { return s.embedding(idx); });
  }
  Matrix embeddings(std::span<const uint64_t> rows) const {
    return visit([&](const auto& s) { return s.embeddings(rows); });
  }
  void add_row_to(uint64_t idx, float* acc) const {
    visit([&](const auto& s) { s.add_row_to(idx, acc); });
  }
  // Writes row `idx` into `target` (dims() values): a copy of a dense row,
  // a quantized row rebuilt through a buffer of the thread; nothing is
  // allocated.
  void row_into(uint64_t idx, const VecView& target) const {
    visit([&](const auto& s) {
      if constexpr (requires { s.row_into(idx, target); }) {
        s.row_into(idx, target);
      } else {
        target.assign(s.embedding(idx).data());
      }
    });
  }
  // acc += the rows of `rows`: at once where the kind sums rows better than
  // one by one (the quantized kinds), else row by row.
  void add_rows_to(std::span<const uint64_t> rows, float* acc) const {
    visit([&](const auto& s) {
      if constexpr (requires { s.add_rows_to(rows, acc); }) {
        s.add_rows_to(rows, acc);
      } else {
        for (uint64_t row : rows) s.add_row_to(row, acc);
      }
    });
  }

  // Refuses, with a Format error, a quantized matrix with a code that
  // chooses no centroid of its codebook (every code is read: only files of
  // fewer than 256 centroids per subquantizer have any to check). Dense
  // kinds have nothing to check.
  Status check_codes() const {
    return visit([](const auto& s) -> Status {
      if constexpr (requires { s.rows().check_codes(); }) {
        return s.rows().check_codes();
      } else {
        return Status::success();
      }
    });
  }

  // The chunk identifier of the kind held (NdArray or QuantizedArray), and
  // its chunk writer: a loaded file's storage is written again straight
  // from its mapping.
  ChunkIdentifier chunk_identifier() const {
    return visit([](const auto& s) { return s.chunk_identifier(); });
  }
  Status write_chunk(BufWriter& w) const {
    return visit([&](const auto& s) { return s.write_chunk(w); });
  }

  // The kind held: "NdArray", "QuantizedArray" (in memory), "MmapArray",
  // "MmapQuantizedArray" (over a file).
  std::string_view kind_name() const {
    return visit([](const auto& s) { return std::decay_t<decltype(s)>::kKindName; });
  }

  // The matrix of a dense kind, whose rows can be read in place; nothing for
  // a kind that rebuilds its rows (the quantized ones), whose rows are only
  // to be had as copies through embedding() and embeddings().
  std::optional<DenseRows> dense_rows() const {
    return visit([](const auto& s) -> std::optional<DenseRows> {
      if constexpr (requires { s.dense_rows(); }) {
        return s.dense_rows();
      } else {
        return std::nullopt;
      }
    });
  }

  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

}  // namespace varn
