// Times the reading of a text vector file (word2vec text, .vec, GloVe) into
// memory, without writing it, on 1 thread and on every core, for
// profilers and for telling what parallel parsing gains:
//   bench/out/text_phases FILE [PIECE_MB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>

#include "compat/text/text_vectors.h"
#include "cpu_time.h"
#include "io/file.h"
#include "io/reader.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [PIECE_MB]\n", argv[0]);
    return 2;
  }
  const size_t piece = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 8) << 20;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned threads : {1u, cores}) {
    auto opened = varn::File::open_read(argv[1]);
    if (!opened.ok()) return 1;
    varn::File file = std::move(opened).value();
    varn::BufReader reader(file.fd(), size_t{1} << 20);
    const double cpu0 = cpu_now();
    const auto wall0 = std::chrono::steady_clock::now();
    auto read = varn::read_text_vectors(reader, varn::TextHeader::Auto, nullptr,
                                        {.threads = threads, .piece_bytes = piece});
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = cpu_now() - cpu0;
    if (!read.ok()) {
      std::fprintf(stderr, "%s\n", read.error().display().c_str());
      return 1;
    }
    const double mb = static_cast<double>(*reader.file_size()) / (1 << 20);
    std::printf("%u thread%s: %llu rows of %llu, wall %.2f s (%.0f MB/s), CPU %.2f s (%.0f MB/s)\n",
                threads, threads == 1 ? "" : "s",
                static_cast<unsigned long long>(read.value().rows.rows()),
                static_cast<unsigned long long>(read.value().rows.dims()), wall, mb / wall, cpu,
                mb / cpu);
  }
  return 0;
}
