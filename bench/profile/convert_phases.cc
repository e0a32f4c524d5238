// Times the phases of a fastText conversion separately, through the same
// core functions build_model uses, to find where the time goes.
//
//   bench/profile/build.sh && bench/out/convert_phases MODEL.bin OUT.lw [--compare]
//
// With --compare, the whole-word averaging is run a second time on a copy of
// the matrix in memory mapped with huge pages, by a variant that prefetches
// the bucket rows of the next word while it sums the current one, and the
// two results are compared bit for bit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include <sys/mman.h>
#include "cpu_time.h"

#include "compat/fasttext/config.h"
#include "compat/fasttext/import.h"
#include "compat/fasttext/model_reader.h"
#include "io/atomic_output.h"
#include "io/file.h"
#include "io/reader.h"
#include "io/writer.h"
#include "util/normalize.h"

using namespace varn;

namespace {

struct Phase {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = cpu_now();
  void done(const char* name) {
    auto now = std::chrono::steady_clock::now();
    double c = cpu_now();
    std::printf("%-28s wall %8.3f s  cpu %8.3f s\n", name,
                std::chrono::duration<double>(now - wall).count(), c - cpu);
    wall = now;
    cpu = c;
  }
};

template <class T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

// add_subword_embeddings with the rows of word i+1 prefetched while word i is
// summed; same arithmetic in the same order.
void add_subword_embeddings_prefetched(const FastTextSubwordVocab& vocab, float* base,
                                       size_t cols) {
  const size_t row_bytes = cols * sizeof(float);
  auto row_of = [&](uint64_t r) { return base + r * cols; };
  const WordList& words = vocab.words();
  auto prefetch = [&](const std::optional<std::vector<uint64_t>>& rows) {
    if (!rows) return;
    for (uint64_t row : *rows) {
      const char* p = reinterpret_cast<const char*>(row_of(row));
      for (size_t off = 0; off < row_bytes; off += 64) __builtin_prefetch(p + off);
    }
  };
  std::optional<std::vector<uint64_t>> next =
      words.size() > 0 ? vocab.subword_indices(words[0]) : std::nullopt;
  for (size_t i = 0; i < words.size(); ++i) {
    auto rows = std::move(next);
    next = i + 1 < words.size() ? vocab.subword_indices(words[i + 1]) : std::nullopt;
    prefetch(next);
    if (!rows) continue;
    float* acc = row_of(i);
    for (uint64_t row : *rows) {
      const float* add = row_of(row);
      for (size_t j = 0; j < cols; ++j) acc[j] += add[j];
    }
    const float count = static_cast<float>(rows->size() + 1);
    for (size_t j = 0; j < cols; ++j) acc[j] /= count;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool compare = argc == 4 && std::string(argv[3]) == "--compare";
  if (argc != 3 && !compare) {
    std::fprintf(stderr, "usage: %s MODEL.bin OUT.lw [--compare]\n", argv[0]);
    return 2;
  }
  Phase p;
  auto opened = File::open_read(argv[1]);
  if (!opened.ok()) return 1;
  File input = std::move(opened).value();
  BufReader r(input.fd());
  if (!read_fasttext_header(r).ok()) return 1;
  Config config = must(read_config(r), "config");
  FastTextSubwordVocab vocab = must(read_vocab(config, r, false), "vocab");
  p.done("read vocabulary");
  if (!read_quantization_flag(r).ok()) return 1;
  NdArray matrix = must(read_embeddings(r), "matrix");
  p.done("read matrix");
  // The copy lives in anonymous memory asked for with huge pages.
  const size_t bytes = matrix.view().rows() * matrix.view().cols() * sizeof(float);
  float* copy = nullptr;
  if (compare) {
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return 1;
    if (std::getenv("NO_HUGE") == nullptr) madvise(mem, bytes, MADV_HUGEPAGE);
    copy = static_cast<float*>(mem);
    std::memcpy(copy, matrix.view().data(), bytes);
    p.done("copy matrix (huge pages)");
  }
  add_subword_embeddings(vocab, matrix);
  p.done("add subword embeddings");
  if (compare) {
    add_subword_embeddings_prefetched(vocab, copy, matrix.view().cols());
    p.done("  … prefetching, huge pages");
    bool same = std::memcmp(copy, matrix.view().data(), bytes) == 0;
    std::printf("  variant result identical: %s\n", same ? "yes" : "NO");
    munmap(copy, bytes);
    p = Phase();
  }
  std::vector<float> norms = l2_normalize_array(matrix.view_mut(), vocab.words().size());
  p.done("normalize");
  FastTextEmbeddings embeddings(config_metadata(config), std::move(vocab), std::move(matrix),
                                NdNorms(std::move(norms)));
  p.done("assemble");
  // Written as build_model writes: through the atomic output, flushed to
  // disk before it replaces OUT.
  WriteStatus written = write_file_atomically(
      argv[2], nullptr, [&](BufWriter& w) { return embeddings.write_embeddings(w); });
  if (!written.ok()) return 1;
  p.done("write");
  return 0;
}
