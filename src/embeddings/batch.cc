#include "embeddings/batch.h"

#include <memory>
#include <type_traits>
#include <vector>

#include "util/fault.h"

namespace varn {

namespace {

void zero(const VecView& v) {
  for (size_t j = 0; j < v.len; ++j) v.set(j, 0.0f);
}

bool is_quantized(const StorageWrap& storage) {
  return std::visit(
      [](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        return std::is_same_v<T, MmapQuantizedArray> ||
               std::is_same_v<T, std::unique_ptr<QuantizedArray>>;
      },
      storage.variant());
}

// Rows of known words rebuilt per block of quantized storage.
constexpr size_t kQuantizedBlock = 256;

}  // namespace

size_t lookup_batch(const LoadedEmbeddings& embeddings, std::span<const std::string_view> words,
                    const MatView& out, bool* found) {
  fault_unless_equal(out.rows, words.size(), "The target matrix must have one row per word");
  fault_unless_equal(out.cols, embeddings.dims(),
                     "The target matrix must have one column per dimension");
  size_t hits = 0;
  if (!is_quantized(embeddings.storage())) {
    for (size_t i = 0; i < words.size(); ++i) {
      found[i] = embeddings.embedding_into(words[i], out.row(i));
      if (found[i]) {
        ++hits;
      } else {
        zero(out.row(i));
      }
    }
    return hits;
  }

  const StorageWrap& storage = embeddings.storage();
  std::vector<uint64_t> rows;     // storage rows of the pending known words
  std::vector<size_t> targets;    // their positions in `words`
  rows.reserve(kQuantizedBlock);
  targets.reserve(kQuantizedBlock);
  auto flush = [&] {
    if (rows.empty()) return;
    Matrix block = storage.embeddings(rows);
    for (size_t k = 0; k < rows.size(); ++k) out.row(targets[k]).assign(block.row(k));
    rows.clear();
    targets.clear();
  };
  for (size_t i = 0; i < words.size(); ++i) {
    if (auto row = embeddings.vocab().word_row(words[i])) {
      rows.push_back(*row);
      targets.push_back(i);
      found[i] = true;
      ++hits;
      if (rows.size() == kQuantizedBlock) flush();
      continue;
    }
    // Words outside the vocabulary: their subword vector, or zeros.
    found[i] = embeddings.embedding_into(words[i], out.row(i));
    if (found[i]) {
      ++hits;
    } else {
      zero(out.row(i));
    }
  }
  flush();
  return hits;
}

}  // namespace varn
