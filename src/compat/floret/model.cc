#include "compat/floret/model.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "chunks/storage/array/ndarray.h"
#include "chunks/vocab/subword/subword_vocab.h"
#include "compat/fasttext/family.h"
#include "io/coding.h"
#include "util/utf8.h"

namespace varn {

namespace {

// The vocabulary over floret's hashed rows; refuses (rather than faults
// on) the settings its indexer and n-grams do not take.
Result<FloretSubwordVocab> floret_vocab(uint64_t buckets, uint32_t min_n, uint32_t max_n,
                                        uint32_t hashes, uint32_t seed, std::string bow,
                                        std::string eow) {
  if (min_n == 0 || min_n > max_n) {
    return unsupported_model("its n-grams are " + std::to_string(min_n) + " to " +
                             std::to_string(max_n) +
                             " characters long; floret's hashing needs lengths from 1 up");
  }
  if (buckets == 0) return unsupported_model("it has no buckets");
  if (hashes < 1 || hashes > 4) {
    return unsupported_model("it hashes each n-gram to " + std::to_string(hashes) +
                             " rows; floret's hashing takes 1 to 4");
  }
  // The file format keeps the markers as UTF-8 text: markers that are not
  // would be written into a file that no reader loads.
  for (const std::string* marker : {&bow, &eow}) {
    if (validate_utf8(*marker)) {
      return unsupported_model("its word markers are not UTF-8 text");
    }
  }
  return FloretSubwordVocab(WordList(), min_n, max_n, FloretIndexer(buckets, hashes, seed),
                            std::move(bow), std::move(eow));
}

}  // namespace

Result<ImportedEmbeddings> read_floret_model(BufReader& r, const ConvertOptions& options,
                                             Observer* observer) {
  VARN_TRY_ASSIGN(ModelPrefix prefix,
                  read_model_prefix(r, ModelLayout::Floret, convert_policy(options.supervised)));
  if (prefix.header.floret_mode == kFloretModeFastText) {
    return read_fasttext_rows(r, std::move(prefix), "floret", observer);
  }
  const Config& c = prefix.header.config;
  r.mark_item();
  VARN_TRY_ASSIGN(
      FloretSubwordVocab vocab,
      floret_vocab(c.bucket, c.min_n, c.max_n, prefix.header.hash_count, kFloretSeed, "<", ">"));
  // floret mode looks every word up through its hashed rows: the word rows
  // before them are not used.
  const uint64_t word_bytes = uint64_t{prefix.words.size()} * prefix.extent.cols * sizeof(float);
  VARN_TRY(skip_bytes(r, word_bytes, "Cannot read embeddings"));
  VARN_TRY_ASSIGN(Matrix rows, read_matrix_rows(r, c.bucket, prefix.extent.cols));
  return ImportedEmbeddings(Embeddings<FloretSubwordVocab, NdArray>(
      model_metadata(prefix.header, "floret"), std::move(vocab), NdArray(std::move(rows)),
      std::nullopt));
}

// ---- the .floret text export ----------------------------------------------

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The fields of a line, split at blanks.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

struct FloretTextHeader {
  uint64_t buckets;
  uint32_t dims, min_n, max_n, hashes, seed;
  std::string bow, eow;
};

// The header line's fields, or nothing when it is not one.
std::optional<FloretTextHeader> parse_header(std::string_view line) {
  auto f = fields(line);
  FloretTextHeader h;
  if (f.size() != 8 || !parse_number(f[0], h.buckets) || !parse_number(f[1], h.dims) ||
      !parse_number(f[2], h.min_n) || !parse_number(f[3], h.max_n) ||
      !parse_number(f[4], h.hashes) || !parse_number(f[5], h.seed)) {
    return std::nullopt;
  }
  h.bow = f[6];
  h.eow = f[7];
  return h;
}

Error line_error(uint64_t line, const std::string& what) {
  return Error::format("line " + std::to_string(line) + ": " + what);
}

// The next line, number `number`, without its newline; false at the end of
// the data. A line longer than kMaxTextLine is refused before more of it is
// held.
Result<bool> next_line(BufReader& r, std::string& line, uint64_t number) {
  line.clear();
  if (auto err = r.read_until('\n', line, kMaxTextLine + 1)) {
    return Error::read_error("Cannot read line", *err);
  }
  if (line.empty()) return false;
  if (line.back() == '\n') {
    line.pop_back();
  } else if (line.size() > kMaxTextLine) {
    return line_error(number, "the line is longer than " + std::to_string(kMaxTextLine) + " bytes");
  }
  return true;
}

}  // namespace

bool looks_like_floret_text(std::string_view head) {
  const size_t end = head.find('\n');
  if (end == std::string_view::npos) return false;
  auto header = parse_header(head.substr(0, end));
  return header && header->hashes >= 1 && header->hashes <= 4;
}

Result<ImportedEmbeddings> read_floret_text(BufReader& r, const ConvertOptions&,
                                            Observer* observer) {
  std::string line;
  VARN_TRY_ASSIGN(bool more, next_line(r, line, 1));
  auto header = more ? parse_header(line) : std::nullopt;
  if (!header) {
    return line_error(1,
                      "expected the header of a floret table: buckets, dimensions, "
                      "n-gram lengths, hash count, seed and the two markers");
  }
  const FloretTextHeader& h = *header;
  r.mark_item();
  if (h.dims == 0) return line_error(1, "the table has 0 dimensions");
  VARN_TRY_ASSIGN(FloretSubwordVocab vocab,
                  floret_vocab(h.buckets, h.min_n, h.max_n, h.hashes, h.seed, h.bow, h.eow));
  // Each line takes at least two bytes per field ("0 "): a table the rest
  // of the file cannot hold is refused before room is made for it.
  uint64_t count = 0, min_bytes = 0;
  if (!checked_mul(h.buckets, h.dims, count) ||
      !checked_mul(h.buckets, 2 * (uint64_t{h.dims} + 1), min_bytes)) {
    return line_error(1, "a table of " + std::to_string(h.buckets) + " x " +
                             std::to_string(h.dims) + " values cannot be represented");
  }
  VARN_TRY(ensure_remaining(r, min_bytes, "Cannot read the floret table"));

  std::vector<float> values;
  values.reserve(bounded_reservation(r, count, 2));
  uint64_t since_asked = 0;
  for (uint64_t row = 0; row < h.buckets; ++row) {
    const uint64_t number = row + 2;
    VARN_TRY_ASSIGN(bool got, next_line(r, line, number));
    if (!got) {
      return Error::read_error("Cannot read row " + std::to_string(row) + " of the floret table",
                               IoError::unexpected_eof());
    }
    const char* p = line.data();
    const char* end = p + line.size();
    auto skip_blanks = [&] {
      while (p < end && is_blank(*p)) ++p;
    };
    skip_blanks();
    uint64_t index = 0;
    auto [after_index, ec] = std::from_chars(p, end, index);
    if (ec != std::errc() || index != row) {
      return line_error(number, "expected the row index " + std::to_string(row));
    }
    p = after_index;
    for (uint32_t j = 0; j < h.dims; ++j) {
      if (p < end && !is_blank(*p)) return line_error(number, "a value is not a number");
      skip_blanks();
      float v;
      auto [next, ec2] = std::from_chars(p, end, v);
      if (ec2 == std::errc::result_out_of_range) {
        return line_error(number, "value " + std::to_string(j + 1) + " is out of range");
      }
      if (ec2 != std::errc()) {
        return line_error(
            number, "expected " + std::to_string(h.dims) + " values, found " + std::to_string(j));
      }
      values.push_back(v);
      p = next;
    }
    skip_blanks();
    if (p != end) {
      return line_error(number, "more than " + std::to_string(h.dims) + " values, or not numbers");
    }
    since_asked += line.size();
    if (observer && since_asked >= kPollBytes) {
      since_asked = 0;
      if (!observer->keep_going())
        return Error::read_error("Cannot read the floret table", cancelled());
    }
  }
  // Nothing but blank lines may follow.
  for (uint64_t number = h.buckets + 2;; ++number) {
    VARN_TRY_ASSIGN(bool got, next_line(r, line, number));
    if (!got) break;
    if (!fields(line).empty()) {
      return line_error(
          number, "more rows than the " + std::to_string(h.buckets) + " buckets of the header");
    }
  }

  toml::table table;
  table.insert("bucket", static_cast<int64_t>(h.buckets));
  table.insert("dims", static_cast<int64_t>(h.dims));
  table.insert("min_n", static_cast<int64_t>(h.min_n));
  table.insert("max_n", static_cast<int64_t>(h.max_n));
  table.insert("hash_count", static_cast<int64_t>(h.hashes));
  table.insert("source_format", "floret-text");
  Matrix matrix(static_cast<size_t>(h.buckets), h.dims, std::move(values));
  return ImportedEmbeddings(Embeddings<FloretSubwordVocab, NdArray>(
      Metadata(std::move(table)), std::move(vocab), NdArray(std::move(matrix)), std::nullopt));
}

const InputFormat kFloretFormat{
    .name = "floret",
    .description = "floret binary model (.bin), floret or fastText mode",
    .sniff = looks_like_floret_model,
    .read = read_floret_model,
};

const InputFormat kFloretTextFormat{
    .name = "floret-text",
    .description = "floret's text export (.floret), as spaCy's floret vectors",
    .sniff = looks_like_floret_text,
    .read = read_floret_text,
};

}  // namespace varn
