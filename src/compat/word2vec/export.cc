/*
 * Turns a loaded embeddings container into a word2vec file, binary or text. The file-level
 * function checks both paths, loads the input, and passes the record writer to the atomic output
 * path, which supplies the buffered writer. The record writer puts out the header, then takes the
 * words in vocabulary order: it checks that the format can hold the word, rebuilds its values and
 * writes one record. Failures come back marked as a stop, the input's or the output's.
 */
#include "compat/word2vec/export.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <variant>
#include <vector>

#include "compat/vectors/word_vectors.h"
#include "embeddings/load_file.h"
#include "io/atomic_output.h"
#include "io/file.h"
#include "util/fault.h"

namespace varn {

namespace {

constexpr const char* kWriteVectors = "Cannot write word2vec vectors";

Status write_text(BufWriter& w, std::string_view text) {
  VARN_TRY_WRITE(w.write_all(text.data(), text.size()), kWriteVectors);
  return Status::success();
}

// `row` counts from 0 and the message from 1, so row 0 is reported as "word 1".
Error unwritable(uint64_t row, std::string_view word, const char* why) {
  return Error::format("the word " + quote_excerpt(word) + " (word " + std::to_string(row + 1) +
                       ") " + why);
}

}  // namespace

// Words are checked one by one as they are written, so a refusal can come after the header and
// earlier records went to `w`; the caller must then discard the output.
Status write_word2vec(BufWriter& w, const LoadedEmbeddings& embeddings, ExportFormat format) {
  const bool binary = format == ExportFormat::Word2VecBinary;
  const WordList& words = embeddings.vocab().words();
  const uint64_t n = words.size(), dims = embeddings.dims();
  const std::vector<float>* norms = embeddings.norms() ? &embeddings.norms()->values() : nullptr;

  VARN_TRY(write_text(w, std::to_string(n) + " " + std::to_string(dims) + "\n"));
  // A row's values, once there is a word: a file of no words may declare a
  // dimension no row of it backs (its matrix is empty).
  std::vector<float> values(static_cast<size_t>(n > 0 ? dims : 0));
  std::string line;
  // The writer's observer is told the bytes of the vectors exported (4 a
  // value) against those of all of them, every few megabytes and at the end.
  Observer* observer = w.observer();
  const uint64_t vector_bytes = dims * sizeof(float);
  // Words between two progress calls. The inner max avoids dividing by zero when dims is 0; the
  // outer one keeps `i % every` valid when one vector is larger than kProgressBytes.
  const uint64_t every =
      std::max<uint64_t>(1, BufReader::kProgressBytes / std::max<uint64_t>(1, vector_bytes));
  for (uint64_t i = 0; i < n; ++i) {
    if (observer && i % every == 0) observer->progress(i * vector_bytes, n * vector_bytes);
    const std::string_view word = words[i];
    if (word.find(' ') != std::string_view::npos) {
      return unwritable(i, word,
                        binary ? "contains a space, which ends a word in the word2vec binary format"
                               : "contains a space, which ends a word in the word2vec text format");
    }
    if (binary && !word.empty() && word.front() == '\n') {
      return unwritable(i, word, "starts with a line end, which word2vec readers skip");
    }
    // A line end anywhere would split the record here, whereas the binary format only minds one at
    // the front.
    if (!binary && word.find_first_of("\n\r") != std::string_view::npos) {
      return unwritable(i, word, "contains a line end, which ends a line in the text format");
    }
    // The storage row comes from the vocabulary's lookup, while the norm is taken by the word's
    // position `i`.
    const auto index = embeddings.vocab().word_row(word);
    if (!index) fault("a word of the vocabulary has no row of its own");
    const EmbeddingRow row = embeddings.storage().embedding(*index);
    const float norm = norms ? (*norms)[i] : 1.0f;
    // A stored row (0.6, 0.8) with norm 5 goes out as (3, 4).
    for (uint64_t j = 0; j < dims; ++j) values[j] = norms ? row[j] * norm : row[j];

    line.assign(word);
    if (binary) {
      line.push_back(' ');
      line.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    } else {
      // Room for the space and any f32: the shortest form has at most 9 significant digits, as in
      // "-1.17549435e-38", so `ec` needs no check.
      char buf[32];
      for (float v : values) {
        buf[0] = ' ';
        auto [end, ec] = std::to_chars(buf + 1, buf + sizeof buf, v);
        line.append(buf, end);
      }
    }
    line.push_back('\n');
    VARN_TRY(write_text(w, line));
  }
  if (observer) observer->progress(n * vector_bytes, n * vector_bytes);
  return Status::success();
}

std::optional<ConvertFailure> export_word2vec_file(const std::string& input_path,
                                                   const std::string& output_path,
                                                   ExportFormat format, Observer* observer) {
  StopRecorder recorder(observer);
  recorder.stage("Exporting vectors\n");
  if (!recorder.keep_going()) return ConvertFailure::stopped();

  {
    VARN_TRY_ASSIGN_MAP(const File input, File::open_regular(input_path), ConvertFailure::input);
    if (auto same = refuse_same_file(input.fd(), output_path)) {
      return std::move(*same);
    }
  }
  // An output that could never be written is refused before the input is
  // loaded, with the error its writer would give.
  VARN_TRY_MAP(check_output_path(output_path), ConvertFailure::output);
  // Checking on load makes a damaged file fail here as the input's error; write_word2vec relies on
  // it for one norm per word and for rows that exist.
  VARN_TRY_ASSIGN_MAP(const LoadedEmbeddings embeddings,
                      load_embeddings_file(input_path, RowCheck::kOnLoad), ConvertFailure::input);

  WriteStatus written = write_file_atomically(
      output_path, &recorder,
      [&](BufWriter& w) -> Status {
        VARN_TRY(write_word2vec(w, embeddings, format));
        VARN_TRY_WRITE(w.flush(), "Cannot write word2vec vectors");
        return Status::success();
      },
      "Done\n");
  // Tested before the write's own result, so that a stop is not reported as a failed output.
  if (recorder.stopped()) return ConvertFailure::stopped();
  if (written.ok()) return std::nullopt;
  // A word the format cannot hold is the input's.
  if (auto* err = std::get_if<Error>(&written.error()); err && err->kind() == Error::Kind::Format) {
    return ConvertFailure::input(std::move(*err));
  }
  return ConvertFailure::output(std::move(written).error());
}

}  // namespace varn
