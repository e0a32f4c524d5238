#include "embeddings/load_file.h"

#include <string>

#include "io/file.h"
#include "io/reader.h"

namespace varn {

Result<LoadedEmbeddings, FileError> load_embeddings_file(const std::string& path,
                                                         RowCheck rows_check) {
  VARN_TRY_ASSIGN(File file, File::open_regular(path));
  // The vocabulary is read in blocks of this size: a few hundred reads for
  // a vocabulary of megabytes, and the block stays in the fastest caches.
  constexpr size_t kReadBlock = 64 << 10;
  BufReader reader(file.fd(), kReadBlock);
  return mmap_embeddings(reader, rows_check);
}

}  // namespace varn
