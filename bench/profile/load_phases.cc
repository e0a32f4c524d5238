// Times loading a lexiweave file (everything LwModel's constructor does below
// the Python boundary) and lookups of the benchmark's word lists, in one
// process and without the interpreter, to separate the core's share of the
// figures from the binding's: one call per word, the word index and the row
// copies of known words on their own, and batch lookups (checked bit for bit
// against one call per word).
//
//   bench/profile/build.sh && bench/out/load_phases FILE.lw [QUERIES.json]
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "cpu_time.h"

#include "embeddings/batch.h"
#include "chunks/chunk.h"
#include "chunks/metadata/metadata.h"
#include "chunks/vocab/strings.h"
#include "embeddings/mmap/mmap_embeddings.h"
#include "io/file.h"
#include "io/reader.h"
#include "util/word_list.h"

using namespace varn;

namespace {

double wall_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

LoadedEmbeddings load(const char* path) {
  auto opened = File::open_read(path);
  if (!opened.ok()) std::exit(1);
  File file = std::move(opened).value();
  BufReader r(file.fd());
  auto loaded = mmap_embeddings(r, RowCheck::kOnLoad);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.error().display().c_str());
    std::exit(1);
  }
  return std::move(loaded).value();
}

// Appends code point `c` to `out` as UTF-8.
void append_utf8(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The strings of a JSON list named `key` in the benchmark's query file
// (Python's json.dump: non-ASCII letters as \uXXXX escapes).
std::vector<std::string> json_list(const std::string& text, const std::string& key) {
  std::vector<std::string> out;
  size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return out;
  at = text.find('[', at);
  const size_t end = text.find(']', at);
  while (true) {
    size_t q = text.find('"', at);
    if (q == std::string::npos || q > end) break;
    std::string word;
    size_t i = q + 1;
    for (; text[i] != '"'; ++i) {
      if (text[i] != '\\') {
        word += text[i];
        continue;
      }
      ++i;
      if (text[i] != 'u') {
        word += text[i] == 'n' ? '\n' : text[i] == 't' ? '\t' : text[i];
        continue;
      }
      uint32_t c = static_cast<uint32_t>(std::stoul(text.substr(i + 1, 4), nullptr, 16));
      i += 4;
      if (c >= 0xD800 && c < 0xDC00 && text.compare(i + 1, 2, "\\u") == 0) {
        const uint32_t lo = static_cast<uint32_t>(std::stoul(text.substr(i + 3, 4), nullptr, 16));
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        i += 6;
      }
      append_utf8(c, word);
    }
    out.push_back(std::move(word));
    at = i + 1;
  }
  return out;
}

// Best CPU time per word over `passes` passes of `run` over `n` words.
template <class F>
double best_us(size_t n, int passes, F&& run) {
  double best = 1e9;
  for (int pass = 0; pass < passes; ++pass) {
    double c = cpu_now();
    run();
    best = std::min(best, cpu_now() - c);
  }
  return best / static_cast<double>(n) * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.lw [QUERIES.json]\n", argv[0]);
    return 2;
  }
  double best_wall = 1e9, best_cpu = 1e9;
  for (int i = 0; i < 7; ++i) {
    double w = wall_now(), c = cpu_now();
    LoadedEmbeddings e = load(argv[1]);
    best_wall = std::min(best_wall, wall_now() - w);
    best_cpu = std::min(best_cpu, cpu_now() - c);
  }
  std::printf("load: best of 7  wall %.1f ms  cpu %.1f ms\n", best_wall * 1e3, best_cpu * 1e3);
  {
    // The phases of reading a bucketed subword vocabulary (the kind the
    // fastText conversion writes): its words, then its index.
    double best_read = 1e9, best_index = 1e9;
    for (int i = 0; i < 7; ++i) {
      auto opened = File::open_read(argv[1]);
      File file = std::move(opened).value();
      BufReader r(file.fd(), 64 << 10);
      auto header = Header::read_chunk(r);
      if (header.value().chunk_identifiers().front() == ChunkIdentifier::Metadata) {
        (void)Metadata::read_chunk(r);
      }
      uint32_t id;
      uint64_t chunk_len, n;
      uint32_t fields[3];
      if (!r.read_exact(&id, 4).ok() || !r.read_exact(&chunk_len, 8).ok() ||
          !r.read_exact(&n, 8).ok() || !r.read_exact(fields, 12).ok() ||
          (id != static_cast<uint32_t>(ChunkIdentifier::FastTextSubwordVocab) &&
           id != static_cast<uint32_t>(ChunkIdentifier::BucketSubwordVocab))) {
        std::printf("  (not a bucketed subword vocabulary: no phases)\n");
        break;
      }
      double w = wall_now();
      auto words = read_vocab_items(r, n);
      double w2 = wall_now();
      WordMap map(words.value());
      double w3 = wall_now();
      best_read = std::min(best_read, w2 - w);
      best_index = std::min(best_index, w3 - w2);
    }
    if (best_read < 1e9) {
      std::printf("  phases: reading the words %.1f ms, indexing them %.1f ms (best of 7, wall)\n",
                  best_read * 1e3, best_index * 1e3);
    }
  }
  {
    // The share of building the word index alone.
    LoadedEmbeddings e = load(argv[1]);
    double best = 1e9;
    for (int i = 0; i < 7; ++i) {
      double w = wall_now();
      WordMap map(e.vocab().words());
      best = std::min(best, wall_now() - w);
    }
    std::printf("  of which building the word index: best of 7  wall %.1f ms\n", best * 1e3);
  }
  if (argc < 3) return 0;
  std::ifstream in(argv[2]);
  std::stringstream ss;
  ss << in.rdbuf();
  LoadedEmbeddings e = load(argv[1]);
  const size_t dims = e.dims();
  std::vector<float> out(dims);
  VecView view = VecView::contiguous(out.data(), out.size());
  const DenseRows matrix = *e.storage().dense_rows();
  for (const char* key : {"known", "unknown"}) {
    std::vector<std::string> words = json_list(ss.str(), key);
    const size_t n = words.size();
    std::vector<std::string_view> views(words.begin(), words.end());
    std::printf("%s words (%zu):\n", key, n);
    // Fault the touched pages of the mapping in first.
    for (const std::string& w : words) e.embedding_into(w, view);
    std::printf("  embedding_into, one call per word      cpu %.3f us per word\n",
                best_us(n, 5, [&] {
                  for (const std::string& w : words) e.embedding_into(w, view);
                }));
    if (std::string(key) == "known") {
      std::vector<uint64_t> rows(n);
      uint64_t sink = 0;
      std::printf("  word_row alone                         cpu %.3f us per word\n",
                  best_us(n, 5, [&] {
                    for (const std::string& w : words) sink += *e.vocab().word_row(w);
                  }));
      for (size_t i = 0; i < n; ++i) rows[i] = *e.vocab().word_row(words[i]);
      std::printf("  row copy alone                         cpu %.3f us per word\n",
                  best_us(n, 5, [&] {
                    for (uint64_t r : rows) std::memcpy(out.data(), matrix.row(r), dims * 4);
                  }));
      if (sink == 42) std::printf(" ");
    }
    std::vector<float> block(n * dims);
    std::unique_ptr<bool[]> found(new bool[n]);
    MatView target{reinterpret_cast<char*>(block.data()), static_cast<ptrdiff_t>(dims * 4), 4, n,
                   dims};
    const double w0 = wall_now();
    const double batch = best_us(n, 5, [&] { lookup_batch(e, views, target, found.get()); });
    std::printf("  lookup_batch, into one reused array    cpu %.3f us per word  (wall of 5: %.3f us "
                "per word)\n",
                batch, (wall_now() - w0) / 5 / n * 1e6);
    // Same results as one call per word, bit for bit.
    size_t diff = 0;
    for (size_t i = 0; i < n; ++i) {
      std::vector<float> one(dims, 0.0f);
      e.embedding_into(words[i], VecView::contiguous(one.data(), dims));
      diff += std::memcmp(one.data(), block.data() + i * dims, dims * 4) != 0;
    }
    std::printf("  rows differing from one call per word: %zu\n", diff);
  }
  return 0;
}
