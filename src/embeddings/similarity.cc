#include "embeddings/similarity.h"

#include <algorithm>
#include <cmath>

#ifdef VARN_HAVE_EIGEN
#include <Eigen/Core>
#endif

#include "util/fault.h"
#include "util/normalize.h"
#include "util/parallel.h"

namespace varn {

namespace {

// Rows scored per block: about 256 KiB of 300-dimensional vectors, small
// enough to stay in cache between the two passes over a block.
constexpr size_t kBlockRows = 256;

// Values scanned per worker thread at least.
constexpr uint64_t kValuesPerWorker = uint64_t{4} << 20;

// dots[i] = row i . q and squares[i] = |row i|^2 for the n x d row-major
// block at `rows`.
void score_block(const float* rows, size_t n, size_t d, const float* q, float* dots,
                 float* squares) {
#ifdef VARN_HAVE_EIGEN
  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::Map<const RowMajor> block(rows, static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d));
  Eigen::Map<const Eigen::VectorXf> qv(q, static_cast<Eigen::Index>(d));
  Eigen::Map<Eigen::VectorXf>(dots, static_cast<Eigen::Index>(n)).noalias() = block * qv;
  Eigen::Map<Eigen::VectorXf>(squares, static_cast<Eigen::Index>(n)) =
      block.rowwise().squaredNorm();
#else
  for (size_t i = 0; i < n; ++i) {
    const float* row = rows + i * d;
    float dot = 0.0f, square = 0.0f;
    for (size_t j = 0; j < d; ++j) {
      dot += row[j] * q[j];
      square += row[j] * row[j];
    }
    dots[i] = dot;
    squares[i] = square;
  }
#endif
}

// a ranks before b: higher score, then lower row.
bool better(const Neighbour& a, const Neighbour& b) {
  return a.score > b.score || (a.score == b.score && a.row < b.row);
}

// The best k of the rows offered, kept as a heap whose front is the worst.
class TopK {
 public:
  explicit TopK(size_t k) : k_(k) { heap_.reserve(k); }

  void offer(Neighbour n) {
    if (heap_.size() < k_) {
      heap_.push_back(n);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (better(n, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = n;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }

  std::vector<Neighbour> take() && {
    std::sort_heap(heap_.begin(), heap_.end(), better);
    return std::move(heap_);
  }

 private:
  size_t k_;
  std::vector<Neighbour> heap_;
};

// Calls on_block(first row, n, row-major n x dims values) for consecutive
// blocks of rows [begin, end), which must lie within the storage.
template <class F>
void for_each_block(const StorageWrap& storage, uint64_t begin, uint64_t end, F&& on_block) {
  if (auto matrix = storage.dense_rows()) {
    // Dense rows are contiguous and row-major: each block is read in place.
    for (uint64_t start = begin; start < end; start += kBlockRows) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlockRows, end - start));
      on_block(start, n, matrix->row(start));
    }
    return;
  }
  // Other rows are rebuilt, a block at a time.
  std::vector<uint64_t> indices;
  for (uint64_t start = begin; start < end; start += kBlockRows) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlockRows, end - start));
    indices.resize(n);
    for (size_t i = 0; i < n; ++i) indices[i] = start + i;
    Matrix block = storage.embeddings(indices);
    on_block(start, n, static_cast<const float*>(block.data()));
  }
}

}  // namespace

std::variant<SimilarityQuery, size_t> words_query(const LoadedEmbeddings& embeddings,
                                                  std::span<const std::string_view> positive,
                                                  std::span<const std::string_view> negative) {
  const size_t d = static_cast<size_t>(embeddings.dims());
  SimilarityQuery query;
  query.vector.assign(d, 0.0f);
  std::vector<float> unit(d);
  auto add = [&](std::string_view word, float sign) {
    auto vector = embeddings.embedding(word);
    if (!vector) return false;
    std::copy(vector->data(), vector->data() + d, unit.begin());
    l2_normalize(unit.data(), d);
    for (size_t j = 0; j < d; ++j) query.vector[j] += sign * unit[j];
    if (auto row = embeddings.vocab().word_row(word)) query.skip.push_back(*row);
    return true;
  };
  for (size_t i = 0; i < positive.size(); ++i) {
    if (!add(positive[i], 1.0f)) return i;
  }
  for (size_t i = 0; i < negative.size(); ++i) {
    if (!add(negative[i], -1.0f)) return positive.size() + i;
  }
  l2_normalize(query.vector.data(), d);
  return query;
}

SimilarityQuery vector_query(const LoadedEmbeddings& embeddings, std::span<const float> vector) {
  fault_unless_equal(vector.size(), embeddings.dims(),
                     "A query vector must have one value per dimension");
  SimilarityQuery query;
  query.vector.assign(vector.begin(), vector.end());
  l2_normalize(query.vector.data(), query.vector.size());
  return query;
}

std::vector<Neighbour> most_similar(const LoadedEmbeddings& embeddings,
                                    const SimilarityQuery& query, size_t k) {
  const size_t d = static_cast<size_t>(embeddings.dims());
  fault_unless_equal(query.vector.size(), d, "A query vector must have one value per dimension");
  // The word rows; a damaged file may list more words than it has rows.
  const uint64_t rows =
      std::min(embeddings.vocab().words_len(), embeddings.storage().shape().rows);
  if (k == 0 || rows == 0) return {};

  k = static_cast<size_t>(std::min<uint64_t>(k, rows));

  // Rows [begin, end) scored into their own top k.
  auto scan = [&](uint64_t begin, uint64_t end, TopK& best) {
    std::vector<float> dots(kBlockRows), squares(kBlockRows);
    for_each_block(embeddings.storage(), begin, end,
                   [&](uint64_t start, size_t n, const float* block) {
                     score_block(block, n, d, query.vector.data(), dots.data(), squares.data());
                     for (size_t i = 0; i < n; ++i) {
                       const uint64_t row = start + i;
                       const float norm = std::sqrt(squares[i]);
                       const float score = norm == 0.0f ? 0.0f : dots[i] / norm;
                       if (std::isnan(score)) continue;
                       if (std::find(query.skip.begin(), query.skip.end(), row) !=
                           query.skip.end()) {
                         continue;
                       }
                       best.offer(Neighbour{row, score});
                     }
                   });
  };

  // Large matrices are split into one contiguous range per core: the scan
  // is bound by memory bandwidth, which one core does not exhaust.
  const uint64_t values = rows * static_cast<uint64_t>(std::max<size_t>(d, 1));
  std::vector<TopK> partial(worker_count(values, kValuesPerWorker), TopK(k));
  split_across_threads(rows, partial.size(), [&](size_t w, uint64_t begin, uint64_t end) {
    scan(begin, end, partial[w]);
  });
  if (partial.size() == 1) return std::move(partial.front()).take();
  TopK best(k);
  for (auto& part : partial) {
    for (const Neighbour& n : std::move(part).take()) best.offer(n);
  }
  return std::move(best).take();
}

}  // namespace varn
