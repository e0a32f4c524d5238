#include "embeddings/load_file.h"

#include "io/file.h"
#include "io/reader.h"

namespace varn {

std::variant<LoadedEmbeddings, IoError, Error> load_embeddings_file(const std::string& path) {
  auto opened = File::open_regular(path);
  if (auto* err = std::get_if<IoError>(&opened)) return std::move(*err);
  File file = std::move(std::get<File>(opened));
  BufReader reader(file.fd());
  auto loaded = mmap_embeddings(reader);
  if (!loaded.ok()) return std::move(loaded).error();
  return std::move(loaded).value();
}

}  // namespace varn
