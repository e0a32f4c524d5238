// Times loading a lexiweave file (everything LwModel's constructor does below
// the Python boundary) and lookups of the benchmark's word lists, in one
// process and without the interpreter, to separate the core's share of the
// figures from the binding's.
//
//   bench/profile/build.sh && bench/out/load_phases FILE.lw [QUERIES.json]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "cpu_time.h"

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
  if (std::holds_alternative<IoError>(opened)) std::exit(1);
  File file = std::move(std::get<File>(opened));
  BufReader r(file.fd());
  auto loaded = mmap_embeddings(r);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.error().display().c_str());
    std::exit(1);
  }
  return std::move(loaded).value();
}

// The strings of a JSON list named `key` in the benchmark's query file (plain
// words without escapes, as the benchmark writes them).
std::vector<std::string> json_list(const std::string& text, const std::string& key) {
  std::vector<std::string> out;
  size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return out;
  at = text.find('[', at);
  size_t end = text.find(']', at);
  while (true) {
    size_t q = text.find('"', at);
    if (q == std::string::npos || q > end) break;
    size_t q2 = text.find('"', q + 1);
    out.push_back(text.substr(q + 1, q2 - q - 1));
    at = q2 + 1;
  }
  return out;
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
  std::vector<float> out(e.dims());
  VecView view = VecView::contiguous(out.data(), out.size());
  for (const char* key : {"known", "unknown"}) {
    std::vector<std::string> words = json_list(ss.str(), key);
    double best = 1e9;
    for (int pass = 0; pass < 5; ++pass) {
      double c = cpu_now();
      for (const std::string& w : words) e.embedding_into(w, view);
      best = std::min(best, cpu_now() - c);
    }
    std::printf("%-8s lookups: best of 5 passes  cpu %.3f us per word (%zu words)\n", key,
                best / words.size() * 1e6, words.size());
  }
  return 0;
}
