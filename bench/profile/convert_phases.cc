// Times the phases of a fastText conversion separately, through the same
// core functions build_model uses, to find where the time goes.
//
//   bench/profile/build.sh && bench/out/convert_phases MODEL.bin OUT.lw
#include <chrono>
#include <cstdio>
#include <string>
#include <variant>

#include <sys/resource.h>

#include "compat/fasttext/io/config.h"
#include "compat/fasttext/io/import.h"
#include "compat/fasttext/io/reader.h"
#include "io/file.h"
#include "io/reader.h"
#include "io/writer.h"
#include "util/normalize.h"

using namespace varn;

namespace {

double cpu_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec * 1e-6;
}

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODEL.bin OUT.lw\n", argv[0]);
    return 2;
  }
  Phase p;
  auto opened = File::open_read(argv[1]);
  if (std::holds_alternative<IoError>(opened)) return 1;
  File input = std::move(std::get<File>(opened));
  BufReader r(input.fd());
  if (!read_fasttext_header(r).ok()) return 1;
  Config config = must(read_config(r), "config");
  FastTextSubwordVocab vocab = must(read_vocab(config, r, false), "vocab");
  p.done("read vocabulary");
  if (!read_quantization_flag(r).ok()) return 1;
  NdArray matrix = must(read_embeddings(r), "matrix");
  p.done("read matrix");
  add_subword_embeddings(vocab, matrix);
  p.done("add subword embeddings");
  std::vector<float> norms = l2_normalize_array(matrix.view_mut(), vocab.words().size());
  p.done("normalize");
  FastTextEmbeddings embeddings(config_metadata(config), std::move(vocab), std::move(matrix),
                                NdNorms(std::move(norms)));
  p.done("assemble");
  auto out = File::open_write(argv[2], true);
  if (std::holds_alternative<IoError>(out)) return 1;
  File output = std::move(std::get<File>(out));
  {
    BufWriter w(output.fd());
    if (!embeddings.write_embeddings(w).ok()) return 1;
    if (w.flush()) return 1;
  }
  p.done("write");
  return 0;
}
