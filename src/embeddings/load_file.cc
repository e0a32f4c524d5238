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
  auto loaded = mmap_embeddings(reader);
  if (!loaded.ok()) return std::move(loaded).error();
  if (rows_check == RowCheck::kOnLookup) return std::move(loaded).value();
  // Every row the vocabulary can hand out must exist; otherwise a word that
  // is listed would fail on lookup instead of the file failing here.
  const LoadedEmbeddings& e = loaded.value();
  const uint64_t addressed = e.vocab().vocab_len();
  const uint64_t rows = e.storage().shape().rows;
  if (addressed > rows) {
    const uint64_t words = e.vocab().words_len();
    std::string what = std::to_string(words) + " words";
    if (addressed > words) what += " and " + std::to_string(addressed - words) + " subword rows";
    return Error::format("The vocabulary addresses " + std::to_string(addressed) + " rows (" +
                         what + "), but the matrix has " + std::to_string(rows));
  }
  return std::move(loaded).value();
}

}  // namespace varn
