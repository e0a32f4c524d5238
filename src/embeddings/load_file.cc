#include "embeddings/load_file.h"

#include <string>

#include "io/file.h"
#include "io/reader.h"

namespace varn {

std::variant<LoadedEmbeddings, IoError, Error> load_embeddings_file(const std::string& path,
                                                                    RowCheck rows_check) {
  auto opened = File::open_regular(path);
  if (auto* err = std::get_if<IoError>(&opened)) return std::move(*err);
  File file = std::move(std::get<File>(opened));
  // The vocabulary is read in blocks of this size: a few hundred reads for
  // a vocabulary of megabytes, and the block stays in the fastest caches.
  constexpr size_t kReadBlock = 64 << 10;
  BufReader reader(file.fd(), kReadBlock);
  auto loaded = mmap_embeddings(reader, rows_check);
  if (!loaded.ok()) return std::move(loaded).error();
  return std::move(loaded).value();
}

}  // namespace varn
