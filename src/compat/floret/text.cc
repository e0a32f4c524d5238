/*
 * Turns a text table of hashed rows into embeddings held in memory. The header is parsed first and
 * its settings pass through floret_vocab, so unusable ones are refused before a row is read. The
 * rows are then appended in file order to one flat vector of floats, which is moved into the
 * matrix: a row's place in the file is its bucket number, and its written index serves only to
 * check that. The sniff and the reader share parse_header, so they agree on what a header looks
 * like.
 */
#include "compat/floret/text.h"

#include <string>
#include <utility>
#include <vector>

#include "chunks/metadata/metadata.h"
#include "chunks/storage/array/ndarray.h"
#include "chunks/vocab/subword/subword_vocab.h"
#include "compat/floret/vocab.h"
#include "compat/lines/text_line.h"
#include "io/coding.h"
#include "util/matrix.h"
#include "util/toml.h"

namespace varn {

namespace {

// The markers are strings of their own, not views: the line they are parsed from is the buffer
// that read_floret_text fills again for each row.
struct FloretTextHeader {
  uint64_t buckets;
  uint32_t dims, min_n, max_n, hashes, seed;
  std::string bow, eow;
};

// The header line's fields, or nothing when it is not one.
std::optional<FloretTextHeader> parse_header(std::string_view line) {
  auto f = blank_fields(line);
  FloretTextHeader h;
  // Exactly eight fields, so a marker can neither be empty nor hold a blank: "1000 300 4 5 2
  // 2166136261 < >" fits, and the same line without ">" has seven fields and does not. A number
  // too large for its member, such as 4294967296 dimensions, also makes the line no header.
  if (f.size() != 8 || !read_count(f[0], h.buckets) || !read_count(f[1], h.dims) ||
      !read_count(f[2], h.min_n) || !read_count(f[3], h.max_n) || !read_count(f[4], h.hashes) ||
      !read_count(f[5], h.seed)) {
    return std::nullopt;
  }
  h.bow = f[6];
  h.eow = f[7];
  return h;
}

// The field that starts at `p` (after the spaces before it, which `p` moves
// past), up to the next space or `end`.
std::string_view next_field(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
  const char* start = p;
  while (p < end && *p != ' ') ++p;
  // Empty when only spaces were left; read_count refuses an empty field, so a blank line among the
  // rows ends as a wrong row index.
  return std::string_view(start, p - start);
}

// Reads row `row` of `dims` values from `line`, number `number`, into
// `values`: its index, then the values, separated by spaces.
Status read_row(std::string_view line, uint64_t row, uint32_t dims, uint64_t number,
                std::vector<float>& values) {
  // Takes off the '\r' of a CRLF line too, which would otherwise stick to the last value and make
  // it no number.
  line = trim_end(line);
  const char* p = line.data();
  const char* end = p + line.size();
  const std::string expected =
      "expected the row index " + std::to_string(row) + " and " + std::to_string(dims) + " numbers";
  uint64_t index = 0;
  // Values are stored by position alone, so a skipped, repeated or swapped row would give its
  // values to another bucket without this comparison.
  if (!read_count(next_field(p, end), index) || index != row) {
    return at_line(number, "expected the row index " + std::to_string(row));
  }
  // `p` now stands after the index, so only values are counted. Counting first means the loop
  // below finds a field for each of its `dims` steps, and a row of the wrong length adds nothing
  // to `values`.
  const size_t found = count_fields(p, end);
  if (found != dims) {
    return at_line(number, expected + ", found " + std::to_string(found) +
                               (found == 1 ? " value" : " values"));
  }
  for (uint32_t j = 0; j < dims; ++j) {
    const std::string_view field = next_field(p, end);
    const char* q = field.data();
    float v;
    const Number got = read_float(q, field.data() + field.size(), v);
    // The number must fill its field. "1.5x" reads as Ok but stops at the x, so it is reported as
    // not a number; "1e50" is consumed to its end and keeps OutOfRange, so the message names the
    // true cause.
    if (got != Number::Ok || q != field.data() + field.size()) {
      return at_line(
          number,
          expected + ", but " +
              number_fault(field, q == field.data() + field.size() ? got : Number::NotANumber));
    }
    values.push_back(v);
  }
  return Status::success();
}

}  // namespace

bool looks_like_floret_text(std::string_view head) {
  const size_t end = head.find('\n');
  // Without a line end the header may be cut, and a cut last field would still parse.
  if (end == std::string_view::npos) return false;
  auto header = parse_header(head.substr(0, end));
  return header && header->hashes >= 1 && header->hashes <= 4;
}

Result<ImportedEmbeddings> read_floret_text(BufReader& r, const ConvertOptions&,
                                            Observer* observer) {
  std::string line;
  VARN_TRY_ASSIGN(bool more, next_line(r, line, 1));
  // An empty input has no first line and gets the same error as a malformed header.
  auto header = more ? parse_header(line) : std::nullopt;
  if (!header) {
    return at_line(1,
                   "expected the header of a floret table: buckets, dimensions, "
                   "n-gram lengths, hash count, seed and the two markers");
  }
  const FloretTextHeader& h = *header;
  r.mark_item();
  // Checked here because floret_vocab is not given the dimension.
  if (h.dims == 0) return at_line(1, "the table has 0 dimensions");
  VARN_TRY_ASSIGN(FloretSubwordVocab vocab,
                  floret_vocab(h.buckets, h.min_n, h.max_n, h.hashes, h.seed, h.bow, h.eow));
  // Each line takes at least two bytes per field ("0 "): a table the rest
  // of the file cannot hold is refused before room is made for it.
  uint64_t count = 0, min_bytes = 0;
  // The dimension is widened to 64 bits before 1 is added for the row index, so the largest 32-bit
  // value does not wrap to 0.
  if (!checked_mul(h.buckets, h.dims, count) ||
      !checked_mul(h.buckets, 2 * (uint64_t{h.dims} + 1), min_bytes)) {
    return at_line(1, "a table of " + std::to_string(h.buckets) + " x " + std::to_string(h.dims) +
                          " values cannot be represented");
  }
  VARN_TRY(ensure_remaining(r, min_bytes, "Cannot read the floret table"));

  std::vector<float> values;
  values.reserve(bounded_reservation(r, count, 2));
  uint64_t since_asked = 0;
  for (uint64_t row = 0; row < h.buckets; ++row) {
    const uint64_t number = row + 2;
    VARN_TRY_ASSIGN(bool got, next_line(r, line, number));
    if (!got) {
      return at_line(number, "the file ends after " + std::to_string(row) +
                                 " rows, the header announces " + std::to_string(h.buckets));
    }
    VARN_TRY(read_row(line, row, h.dims, number, values));
    // Progress is counted in bytes, as the length of a row depends on the dimension.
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
    if (!trim_end(line).empty()) {
      return at_line(number,
                     "more rows than the " + std::to_string(h.buckets) + " the header announces");
    }
  }

  toml::table table;
  // The cast cannot turn negative: the size check above has passed for at least four bytes a
  // bucket within 64 bits.
  table.insert("bucket", static_cast<int64_t>(h.buckets));
  table.insert("dims", static_cast<int64_t>(h.dims));
  table.insert("min_n", static_cast<int64_t>(h.min_n));
  table.insert("max_n", static_cast<int64_t>(h.max_n));
  table.insert("hash_count", static_cast<int64_t>(h.hashes));
  table.insert("source_format", "floret-text");
  // Each read_row that succeeded added exactly `dims` values, so `values` holds buckets times dims
  // of them, row after row.
  Matrix matrix(static_cast<size_t>(h.buckets), h.dims, std::move(values));
  return ImportedEmbeddings(Embeddings<FloretSubwordVocab, NdArray>(
      Metadata(std::move(table)), std::move(vocab), NdArray(std::move(matrix)), std::nullopt));
}

const InputFormat kFloretTextFormat{
    .name = "floret-text",
    .description = "floret's text export (.floret), as spaCy's floret vectors",
    .sniff = looks_like_floret_text,
    .read = read_floret_text,
};

}  // namespace varn
