#include "harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/metadata/metadata.h"
#include "chunks/norms/norms.h"
#include "chunks/vocab/simple/simple_vocab.h"
#include "compat/detect.h"
#include "compat/fasttext/import.h"
#include "compat/fasttext/mapped.h"
#include "compat/text/text_vectors.h"
#include "compat/unpack.h"
#include "compat/vectors/word_vectors.h"
#include "compat/word2vec/binary.h"
#include "compat/word2vec/export.h"
#include "embeddings/mmap/mmap_embeddings.h"
#include "embeddings/similarity.h"
#include "embeddings/write_file.h"
#include "index/indexed_file.h"
#include "index/search.h"
#include "io/file.h"
#include "io/reader.h"
#include "io/writer.h"
#include "util/fault.h"

namespace varn::fuzz {

namespace {

// Targets longer than this are not allocated by the harness: a caller of
// embedding_into() supplies the target, so its size is not the reader's
// allocation. embedding() still runs for such files.
constexpr uint64_t kMaxTargetDims = uint64_t{1} << 20;

// Words that are unlikely to be in any vocabulary: ASCII, empty, a single
// character, multi-byte scripts, an emoji, a long word, a bracket.
constexpr std::string_view kUnknownWords[] = {
    "",
    "a",
    "zzqxunknown",
    "naïve-café",
    "日本語の単語",
    "\xF0\x9F\x98\x80",
    "<",
    "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz",
};

// An anonymous in-memory file holding `data`, positioned at its start.
File memory_file(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("varn-fuzz", MFD_CLOEXEC);
  if (fd < 0) fault("memfd_create failed");
  File file(fd);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) fault("writing the in-memory file failed");
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) fault("rewinding the in-memory file failed");
  return file;
}

// Touches every value, so that a row read from outside the mapping or an
// uninitialised value shows up under the sanitizers.
float checksum(const float* values, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += values[i];
  return sum;
}

void look_up(const LoadedEmbeddings& embeddings, std::string_view word) {
  volatile float sink = 0.0f;
  try {
    if (auto row = embeddings.embedding(word)) sink = sink + checksum(row->data(), row->size());
  } catch (const InternalFault&) {
  }

  const uint64_t dims = embeddings.dims();
  try {
    if (dims <= kMaxTargetDims) {
      // A contiguous target and a backwards strided one, like arr[::-1].
      std::vector<float> target(static_cast<size_t>(dims));
      if (embeddings.embedding_into(word, VecView::contiguous(target.data(), target.size()))) {
        sink = sink + checksum(target.data(), target.size());
      }
      std::vector<float> wide(static_cast<size_t>(dims) * 2 + 1);
      VecView backwards{reinterpret_cast<char*>(wide.data() + wide.size() - 1),
                        -2 * static_cast<ptrdiff_t>(sizeof(float)), static_cast<size_t>(dims)};
      if (embeddings.embedding_into(word, backwards))
        sink = sink + checksum(wide.data(), wide.size());
    } else {
      // Only the length check can answer without a full-length target.
      float one = 0.0f;
      embeddings.embedding_into(word, VecView::contiguous(&one, 1));
    }
  } catch (const InternalFault&) {
  }
}

// Throws unless the loaded file holds what the conversion wrote: the same
// shape, words and word vectors.
void check_round_trip(const FastTextEmbeddings& source, const LoadedEmbeddings& loaded) {
  auto mismatch = [](const std::string& what) {
    throw std::logic_error("a converted model loads with different " + what);
  };
  if (loaded.dims() != source.dims()) mismatch("dimensions");
  if (loaded.vocab().words_len() != source.vocab().words_len() ||
      loaded.vocab().vocab_len() != source.vocab().vocab_len()) {
    mismatch("vocabulary size");
  }
  const WordList& words = source.vocab().words();
  for (size_t i = 0; i < words.size() && i < 8; ++i) {
    if (loaded.vocab().words()[i] != words[i]) mismatch("words");
    auto want = source.storage().embedding(i);
    auto got = loaded.storage().embedding(i);
    if (want.size() != got.size() ||
        (want.size() > 0 &&
         std::memcmp(want.data(), got.data(), want.size() * sizeof(float)) != 0)) {
      mismatch("vectors");
    }
  }
}

// Loads the file (positioned at its start) as the Python module does, then
// queries it. Returns the description of the failure when it did not load.
// With `source`, the file is a conversion of it and must match it.
std::optional<std::string> load_and_query(const File& file,
                                          const FastTextEmbeddings* source = nullptr) {
  std::optional<LoadedEmbeddings> loaded;
  try {
    auto result = [&] {
      BufReader reader(file.fd());
      return mmap_embeddings(reader, RowCheck::kOnLookup);
    }();
    if (!result.ok()) {
      // Both forms reach users; format them too.
      (void)result.error().display();
      return result.error().debug();
    }
    loaded.emplace(std::move(result).value());
  } catch (const InternalFault& fault) {
    return fault.message();
  }

  const LoadedEmbeddings& embeddings = *loaded;
  if (source) check_round_trip(*source, embeddings);
  (void)embeddings.vocab().words_len();
  (void)embeddings.vocab().vocab_len();

  // Known words: the first few and the last, each also with a prefix that
  // makes it (most likely) unknown.
  const WordList& words = embeddings.vocab().words();
  std::vector<std::string> queries;
  for (size_t i = 0; i < words.size() && i < 3; ++i) queries.emplace_back(words[i]);
  if (words.size() > 3) queries.emplace_back(words[words.size() - 1]);
  size_t known = queries.size();
  for (size_t i = 0; i < known; ++i) queries.push_back("x" + queries[i]);
  for (std::string_view word : kUnknownWords) queries.emplace_back(word);

  for (const std::string& word : queries) look_up(embeddings, word);
  return std::nullopt;
}

}  // namespace

namespace {

// Loads the file (positioned at its start) as the varn package does, with
// every count checked against what it indexes, and when it loads, exports
// its words in both word2vec formats, as `varn export` does: every norm and
// row the export reads must be in the file.
void load_checked_and_export(const File& file) {
  std::optional<LoadedEmbeddings> loaded;
  try {
    BufReader reader(file.fd());
    auto result = mmap_embeddings(reader, RowCheck::kOnLoad);
    if (!result.ok()) {
      (void)result.error().display();
      return;
    }
    loaded.emplace(std::move(result).value());
  } catch (const InternalFault&) {
    return;
  }
  if (loaded->norms() && loaded->norms()->size() != loaded->vocab().words_len()) {
    throw std::logic_error("a checked load keeps norms that are not one per word");
  }
  // Rows of many values are left to the lookups: the export writes every
  // value of every word.
  if (loaded->dims() > kMaxTargetDims) return;
  for (ExportFormat format : {ExportFormat::Word2VecBinary, ExportFormat::Word2VecText}) {
    File exported = memory_file(nullptr, 0);
    try {
      BufWriter writer(exported.fd());
      Status st = write_word2vec(writer, *loaded, format);
      if (st.ok() && !writer.flush().ok()) fault("flushing an export to memory failed");
    } catch (const InternalFault&) {
    }
  }
}

}  // namespace

void run_embeddings_file(const uint8_t* data, size_t size) {
  File file = memory_file(data, size);
  (void)load_and_query(file);
  if (::lseek(file.fd(), 0, SEEK_SET) != 0) fault("rewinding the in-memory file failed");
  load_checked_and_export(file);
}

void run_indexed_file(const uint8_t* data, size_t size) {
  File file = memory_file(data, size);
  BufReader reader(file.fd());
  std::optional<IndexedFile> read;
  try {
    auto loaded = read_indexed_file(reader, RowCheck::kOnLoad);
    if (!loaded.ok()) {
      (void)loaded.error().display();
      return;
    }
    read.emplace(std::move(loaded).value());
  } catch (const InternalFault&) {
    return;  // a vocabulary that lists a word twice, ...: reaches Python as an exception
  }
  const IndexedFile& indexed = *read;
  if (indexed.words.used) {
    // A vocabulary mapped from the file's word table answers as one built
    // from its words: every word at its own row, nothing for other texts.
    const VocabWrap& vocab = indexed.embeddings.vocab();
    const WordList& words = vocab.words();
    for (size_t i = 0; i < words.size(); ++i) {
      if (vocab.word_row(words[i]) != i) fault("a word of the table not found at its row");
      std::string other(words[i]);
      other.push_back('\x01');
      if (auto row = vocab.word_row(other); row && words[*row] != other) {
        fault("the table found a word that is not its");
      }
    }
  }
  if (!indexed.index.graph) return;
  const LoadedEmbeddings& e = indexed.embeddings;
  const GraphView& graph = indexed.index.graph->view();
  (void)check_graph(graph);
  const uint64_t rows = word_rows(e);
  const size_t dims = static_cast<size_t>(e.dims());
  if (dims == 0 || dims > kMaxTargetDims) return;
  // Queries: the first word rows as stored, a vector of ones, a zero vector.
  QueryBatch batch;
  const size_t from_rows = static_cast<size_t>(std::min<uint64_t>(rows, 6));
  batch.vectors = Matrix(from_rows + 2, dims);
  for (size_t i = 0; i < from_rows; ++i) {
    e.storage().row_into(i, VecView::contiguous(batch.vectors.row(i), dims));
    l2_normalize(batch.vectors.row(i), dims);
  }
  for (size_t j = 0; j < dims; ++j) batch.vectors.row(from_rows)[j] = 1.0f / std::sqrt(dims);
  for (size_t i = 0; i < batch.vectors.rows(); ++i) {
    batch.skip.push_back({i, rows + 3});
  }
  for (size_t ef : {size_t{1}, size_t{10}, size_t{200}}) {
    for (RowRange range : {RowRange{}, RowRange{1, rows}}) {
      try {
        auto found = approximate_most_similar(e, graph, batch, 5, ef, range);
        if (!found.ok()) {
          (void)found.error().display();
          continue;
        }
        for (size_t q = 0; q < found.value().size(); ++q) {
          const auto& answer = found.value()[q];
          if (answer.size() > 5) fault("an approximate answer longer than asked");
          for (size_t i = 0; i < answer.size(); ++i) {
            if (answer[i].row >= rows || answer[i].row < range.begin) {
              fault("an approximate answer outside the rows asked for");
            }
            if (answer[i].row == q && q < from_rows) fault("a skipped row in an answer");
            if (i && answer[i].score > answer[i - 1].score) fault("an answer out of order");
          }
        }
      } catch (const InternalFault&) {
      }
    }
  }
}

namespace {

// The whole content of `file`.
std::string contents(const File& file) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(file.fd(), buf, sizeof buf, at);
    if (n < 0) fault("reading an in-memory file failed");
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// What converting the model in `input` into `output` gives: nothing, or the
// display of the Error or the message of the internal fault that stopped
// it. With `mapped`, the conversion from a mapping of the file (in the way
// `options` says), else the one that reads the whole model into memory.
std::optional<std::string> convert(const File& input, const File& output, bool mapped,
                                   const MappedConvertOptions& options,
                                   std::optional<FastTextEmbeddings>* read = nullptr) {
  if (::lseek(input.fd(), 0, SEEK_SET) != 0) fault("rewinding the in-memory file failed");
  try {
    BufReader reader(input.fd());
    BufWriter writer(output.fd());
    if (mapped) {
      auto prefix = read_fasttext_prefix(reader, /*lossy=*/false);
      if (!prefix.ok()) return prefix.error().display();
      auto model = MappedFastText::map(input.fd(), std::move(prefix).value());
      if (!model.ok()) return model.error().display();
      model.value().check_computable();
      Status written = model.value().write_embeddings(writer, nullptr, options);
      if (!written.ok()) return written.error().display();
    } else {
      auto result = read_fasttext_private(reader, /*lossy=*/false);
      if (!result.ok()) {
        (void)result.error().debug();
        return result.error().display();
      }
      read->emplace(std::move(result).value());
      // A model the writer refuses ends in a Write error, as build_model reports.
      Status written = (*read)->write_embeddings(writer);
      if (!written.ok()) return written.error().display();
    }
    if (!writer.flush().ok()) fault("flushing a converted model to memory failed");
  } catch (const InternalFault& fault) {
    return fault.message();
  }
  return std::nullopt;
}

}  // namespace

void run_fasttext_model(const uint8_t* data, size_t size) {
  File input = memory_file(data, size);
  File output = memory_file(nullptr, 0);
  std::optional<FastTextEmbeddings> converted;
  const auto failure = convert(input, output, /*mapped=*/false, {}, &converted);

  // The conversion from a mapping must give the same bytes, or fail the same
  // way. Inputs choose between its ways of copying and its thread counts.
  File mapped_output = memory_file(nullptr, 0);
  const MappedConvertOptions options{.copy_in_kernel = size % 2 == 0,
                                     .threads = static_cast<size_t>(1 + size / 2 % 2)};
  const auto mapped_failure = convert(input, mapped_output, /*mapped=*/true, options);
  if (mapped_failure != failure) {
    throw std::logic_error(
        "converting from a mapping fails differently: " + mapped_failure.value_or("<no failure>") +
        " instead of " + failure.value_or("<no failure>"));
  }
  if (failure) return;
  if (contents(mapped_output) != contents(output)) {
    throw std::logic_error("converting from a mapping gives other bytes");
  }

  if (::lseek(output.fd(), 0, SEEK_SET) != 0) fault("rewinding the in-memory file failed");
  // What the conversion wrote must load, match and answer.
  if (auto failure = load_and_query(output, &*converted)) {
    throw std::logic_error("a converted model does not load: " + *failure);
  }
}

namespace {

// Writes read word vectors as an embeddings file, loads it back and queries
// it; returns the loaded file's descriptor, positioned anywhere.
File write_and_load(WordVectors vectors) {
  drop_repeated_words(vectors);
  const uint64_t words = vectors.words.size(), dims = vectors.rows.dims();
  File output = memory_file(nullptr, 0);
  {
    const SimpleVocab vocab(std::move(vectors.words));
    const NdNorms norms(std::move(vectors.norms));
    const Metadata metadata(std::move(vectors.metadata));
    BufWriter writer(output.fd());
    Status written = write_embeddings(
        writer, {.metadata = metadata, .vocab = vocab, .storage = vectors.rows, .norms = norms});
    if (!written.ok()) {
      // Only a matrix too wide for its chunk may be refused.
      if (dims <= UINT32_MAX)
        throw std::logic_error("writing read vectors failed: " + written.error().debug());
      return output;
    }
    if (!writer.flush().ok()) fault("flushing an embeddings file to memory failed");
  }
  if (::lseek(output.fd(), 0, SEEK_SET) != 0) fault("rewinding the in-memory file failed");
  if (auto failure = load_and_query(output)) {
    throw std::logic_error("read vectors do not load: " + *failure);
  }
  (void)words;
  return output;
}

}  // namespace

void run_word2vec_binary(const uint8_t* data, size_t size) {
  File input = memory_file(data, size);
  std::optional<WordVectors> read;
  {
    BufReader reader(input.fd());
    // Each way of taking words that are not UTF-8.
    auto result = read_word2vec_binary(reader, nullptr, static_cast<UnicodeErrors>(size % 3));
    if (!result.ok()) {
      (void)result.error().display();
      return;
    }
    read.emplace(std::move(result).value());
  }
  std::vector<std::string> words = read->words.to_strings();
  File output = write_and_load(std::move(*read));

  // Exported again, the words read back as they were (each once).
  if (::lseek(output.fd(), 0, SEEK_SET) != 0) fault("rewinding the in-memory file failed");
  BufReader loaded_reader(output.fd());
  auto loaded = mmap_embeddings(loaded_reader, RowCheck::kOnLoad);
  if (!loaded.ok()) throw std::logic_error("a written file does not load");
  File exported = memory_file(nullptr, 0);
  {
    BufWriter writer(exported.fd());
    Status st = write_word2vec(writer, loaded.value(), ExportFormat::Word2VecBinary);
    if (!st.ok()) throw std::logic_error("export failed: " + st.error().display());
    if (!writer.flush().ok()) fault("flushing an export to memory failed");
  }
  if (::lseek(exported.fd(), 0, SEEK_SET) != 0) fault("rewinding the in-memory file failed");
  BufReader again_reader(exported.fd());
  auto again = read_word2vec_binary(again_reader);
  if (!again.ok()) throw std::logic_error("an export does not read: " + again.error().display());
  std::vector<std::string> unique;
  for (const std::string& w : words) {
    if (std::find(unique.begin(), unique.end(), w) == unique.end()) unique.push_back(w);
    if (unique.size() > 64) break;
  }
  const auto back = again.value().words.to_strings();
  for (size_t i = 0; i < unique.size() && i < back.size() && i < 64; ++i) {
    if (back[i] != unique[i]) throw std::logic_error("an export reads back other words");
  }
}

void run_text_vectors(const uint8_t* data, size_t size) {
  File input = memory_file(data, size);
  auto read = [&](TextReadOptions options) {
    if (::lseek(input.fd(), 0, SEEK_SET) != 0) fault("rewinding the in-memory file failed");
    BufReader reader(input.fd());
    return read_text_vectors(reader, TextHeader::Auto, nullptr, options);
  };
  const auto unicode_errors = static_cast<UnicodeErrors>(size % 3);
  auto small = read({.threads = 1,
                     .piece_bytes = 1 + size % 13,
                     .max_line = 4096,
                     .unicode_errors = unicode_errors});
  auto large =
      read({.threads = 2, .piece_bytes = 64, .max_line = 4096, .unicode_errors = unicode_errors});
  if (small.ok() != large.ok()) throw std::logic_error("pieces and threads change the outcome");
  if (!small.ok()) {
    if (small.error().display() != large.error().display()) {
      throw std::logic_error("pieces and threads change the error: " + small.error().display() +
                             " / " + large.error().display());
    }
    return;
  }
  const WordVectors& a = small.value();
  const WordVectors& b = large.value();
  if (a.words.to_strings() != b.words.to_strings() || a.rows.rows() != b.rows.rows() ||
      a.rows.dims() != b.rows.dims() || a.norms.size() != b.norms.size() ||
      (!a.norms.empty() &&
       std::memcmp(a.norms.data(), b.norms.data(), a.norms.size() * sizeof(float)) != 0)) {
    throw std::logic_error("pieces and threads change the vectors");
  }
  for (uint64_t i = 0; i < a.rows.rows(); ++i) {
    if (std::memcmp(a.rows.row(i), b.rows.row(i), a.rows.dims() * sizeof(float)) != 0) {
      throw std::logic_error("pieces and threads change a row");
    }
  }
  (void)write_and_load(std::move(small).value());
}

namespace {

// Throws unless what a reader made of a file is what the file says: the
// dimension its metadata records is its rows'; words of word2vec text have
// no spaces; GloVe rows are of at least 2 values under words that do not
// end in a number (a word that does would have taken values of its line).
void check_what_was_read(const ImportedEmbeddings& e) {
  const toml::table empty;
  const toml::table& meta = e.metadata() ? e.metadata()->table() : empty;
  const auto dims = meta["dims"].template value<int64_t>();
  if (dims && static_cast<uint64_t>(*dims) != e.dims()) {
    throw std::logic_error("the metadata records " + std::to_string(*dims) +
                           " dimensions for rows of " + std::to_string(e.dims()));
  }
  const std::string source = meta["source_format"].value_or(std::string());
  if (source != "glove" && source != "word2vec-text") return;
  if (source == "glove" && e.dims() < 2) {
    throw std::logic_error("GloVe rows of fewer than 2 values");
  }
  const WordList& words = e.words();
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const size_t space = word.rfind(' ');
    if (space == std::string_view::npos) continue;
    if (source == "word2vec-text") {
      throw std::logic_error("a word of word2vec text with a space: " + std::string(word));
    }
    float value;
    const char* end = word.data() + word.size();
    auto [stop, ec] = std::from_chars(word.data() + space + 1, end, value);
    if (ec == std::errc() && stop == end) {
      throw std::logic_error("a GloVe word ends in a number: " + std::string(word));
    }
  }
}

}  // namespace

void run_any_input(const uint8_t* data, size_t size) {
  File input = memory_file(data, size);
  BufReader reader(input.fd());
  auto head = peek_head(reader);
  if (!head.ok()) fault("peeking at an in-memory file failed");
  if (head.value().size() < std::min(size, kSniffBytes)) {
    throw std::logic_error("peek gave fewer bytes than the file holds");
  }
  auto format = detect_input_format(head.value());
  if (!format.ok()) {
    (void)format.error().display();
    return;
  }
  const ConvertOptions options{.supervised = size % 2 == 1,
                               .unicode_errors = static_cast<UnicodeErrors>(size % 3)};
  auto read = format.value()->read(reader, options, nullptr);
  if (!read.ok()) {
    (void)read.error().display();
    (void)read.error().debug();
    if (reader.item_start() > size) throw std::logic_error("a failure placed past the end");
    return;
  }
  check_what_was_read(read.value());
  File output = memory_file(nullptr, 0);
  {
    BufWriter writer(output.fd());
    Status written = write_embeddings(writer, file_parts(read.value()));
    if (!written.ok()) {
      throw std::logic_error("an imported file cannot be written: " + written.error().display());
    }
    if (!writer.flush().ok()) fault("flushing a converted file to memory failed");
  }
  if (::lseek(output.fd(), 0, SEEK_SET) != 0) fault("rewinding the in-memory file failed");
  if (auto failure = load_and_query(output)) {
    throw std::logic_error("an imported file does not load: " + *failure);
  }
}

void run_wrapped_input(const uint8_t* data, size_t size) {
  File input = memory_file(data, size);
  BufReader file(input.fd(), kMaxSniffBytes);
  auto layers = unpack_input(file, /*regular=*/size % 2 == 1, "", kMaxSniffBytes);
  if (!layers.ok()) {
    (void)layers.error().display();
    return;
  }
  BufReader& reader = layers.value()->top(file);
  auto head = peek_head(reader);
  if (!head.ok()) {
    (void)head.error().display();
    return;
  }
  auto format = detect_input_format(head.value());
  if (!format.ok()) {
    (void)format.error().display();
    return;
  }
  auto read = format.value()->read(reader, ConvertOptions{}, nullptr);
  if (!read.ok()) {
    (void)read.error().display();
    return;
  }
  check_what_was_read(read.value());
  Status finished = layers.value()->finish();
  if (!finished.ok()) (void)finished.error().display();
}

}  // namespace varn::fuzz
