// Helpers of the core tests that build and load whole embeddings files.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "embeddings/load_file.h"
#include "test_support.h"

namespace varn::testing {

// The bytes of a file with a SimpleVocab over `words` and a rows x dims
// NdArray holding `matrix` (row-major).
inline std::vector<uint8_t> simple_file(const std::vector<std::string>& words,
                                        const std::vector<float>& matrix, uint32_t dims) {
  Bytes b;
  b.str("LxWv").u32(0).u32(2).u32(1).u32(2);
  b.u32(1).u64(0).u64(words.size());
  for (const auto& w : words) b.vstr(w);
  b.u32(2).u64(0).u64(matrix.size() / dims).u32(dims).u32(10).pad4();
  for (float v : matrix) b.f32(v);
  return b.take();
}

// The file at `path`, loaded as varn loads it (or with the checks of
// `rows`); throws if it does not load.
inline LoadedEmbeddings load_or_throw(const std::string& path, RowCheck rows = RowCheck::kOnLoad) {
  auto loaded = load_embeddings_file(path, rows);
  if (!loaded.ok()) {
    throw std::runtime_error(path + " does not load");
  }
  return std::move(loaded.value());
}

}  // namespace varn::testing
