#include "compat/text/text_vectors.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "compat/lines/text_line.h"
#include "util/condition.h"
#include "util/normalize.h"
#include "util/parallel.h"
#include "util/utf8.h"

namespace varn {

namespace {

enum class LineKind { Row, Blank, Bad };

// How a line splits into its word and its values.
enum class RowRule {
  // word2vec text: a word without spaces and exactly `dims` numbers, as the
  // header says (gensim refuses any other count of fields).
  kExact,
  // GloVe: the word may contain spaces, when the numbers that end the line
  // are exactly `dims`, as many as the first row's.
  kSpacedWords,
};

// Parses the line [b, e) (without its line end): its last `dims` fields into
// `out`, what comes before them into `word`, as `rule` allows. On a Bad line,
// `why` says what is wrong.
LineKind parse_line(const char* b, const char* e, uint64_t dims, RowRule rule, float* out,
                    std::string_view& word, std::string& why) {
  while (e > b && is_blank(e[-1])) --e;
  if (e == b) return LineKind::Blank;

  // Nearly every line: a word without spaces, then exactly `dims` numbers.
  if (const char* sp = static_cast<const char*>(std::memchr(b, ' ', e - b))) {
    const char* p = sp + 1;
    uint64_t k = 0;
    for (; k < dims; ++k) {
      while (p < e && *p == ' ') ++p;
      if (p == e || read_float(p, e, out[k]) != Number::Ok || (p < e && *p != ' ')) break;
    }
    if (k == dims && p == e) {
      word = std::string_view(b, sp - b);
      return LineKind::Row;
    }
  }

  // Otherwise the values are the last `dims` fields and the word is
  // everything before them. A line of fewer fields is refused before any
  // value is stored, so `out` needs room for `dims` values only when the
  // line has that many fields.
  const std::string expected = "expected a word and " + std::to_string(dims) + " numbers";
  const size_t fields = count_fields(b, e);
  const std::string found =
      ", found " + std::to_string(fields) + " field" + (fields == 1 ? "" : "s");
  if (fields < dims) {
    why = expected + found;
    return LineKind::Bad;
  }
  const char* cur = e;
  for (uint64_t k = dims; k-- > 0;) {
    const char* field_end = cur;
    while (cur > b && cur[-1] != ' ') --cur;
    const char* p = cur;
    const Number got = read_float(p, field_end, out[k]);
    if (got != Number::Ok || p != field_end) {
      const std::string_view field(cur, field_end - cur);
      if (got == Number::OutOfRange && p == field_end) {
        why = expected + ", but " + number_fault(field, got);
      } else if (fields <= dims) {
        why = expected + found;
      } else {
        why = expected + ", but " + number_fault(field, Number::NotANumber);
      }
      return LineKind::Bad;
    }
    if (cur == b) {
      why = expected + ", found " + std::to_string(dims - k) + " numbers and no word";
      return LineKind::Bad;
    }
    while (cur > b && cur[-1] == ' ') --cur;
  }
  if (cur > b && std::memchr(b, ' ', cur - b)) {
    // The word would hold spaces. Where its last field is a number too, the
    // line has more values than the others: it never makes a word.
    const char* last = cur;
    while (last > b && last[-1] != ' ') --last;
    if (is_number(last, cur)) {
      why = rule == RowRule::kExact
                ? "more than the " + std::to_string(dims) + " numbers the header announces"
                : expected + " as the first row has, found more numbers";
      return LineKind::Bad;
    }
    if (rule == RowRule::kExact) {
      why = expected + found + " (a word of word2vec text has no spaces)";
      return LineKind::Bad;
    }
  }
  word = std::string_view(b, cur - b);
  return LineKind::Row;
}

// A piece of whole lines that one thread parses, and what it made of it.
// The thread counts the lines of its piece too; the number of its first
// line, which depends on the pieces before it, is set once they are all
// parsed, where their rows are taken in order.
struct Part {
  const char* begin = nullptr;
  const char* end = nullptr;
  uint64_t first_line = 0;  // the number of its first line, from 1 (set after parsing)
  uint64_t lines = 0;
  uint64_t max_rows = 0;  // the most rows its bytes can hold

  std::unique_ptr<float[]> rows;
  uint64_t row_count = 0;
  WordList words;
  std::vector<float> norms;
  bool faulted = false;
  uint64_t fault_index = 0;  // the first bad line, counted from 0 in the part
  std::string fault;

  uint64_t fault_line() const { return first_line + fault_index; }
};

// The number of lines of [b, e): its line ends, and a last line without one.
uint64_t count_lines(const char* b, const char* e) {
  uint64_t lines = 0;
  for (const char* p = b; p < e; ++lines) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', e - p));
    if (!nl) return lines + 1;
    p = nl + 1;
  }
  return lines;
}

void parse_part(Part& part, uint64_t dims, RowRule rule, UnicodeErrors unicode_errors,
                size_t max_line) {
  const uint64_t bytes = static_cast<uint64_t>(part.end - part.begin);
  part.lines = count_lines(part.begin, part.end);
  part.max_rows = std::min<uint64_t>(part.lines, (bytes + 1) / (2 * dims));
  // A line is parsed in place before it is known to be a row: once the rows
  // are full, into a scratch row after them, which a line of the part can
  // fill only as far as its fields go (a value takes two bytes at least).
  const uint64_t scratch = std::min<uint64_t>(dims, bytes / 2 + 1);
  part.rows =
      std::make_unique_for_overwrite<float[]>(static_cast<size_t>(part.max_rows * dims + scratch));
  part.norms.reserve(static_cast<size_t>(part.max_rows));
  part.words.reserve(static_cast<size_t>(part.max_rows),
                     static_cast<size_t>(part.end - part.begin) / 8);
  std::string why, decoded;
  uint64_t line = 0;
  auto fail = [&part, &line](std::string what) {
    part.faulted = true;
    part.fault_index = line;
    part.fault = std::move(what);
  };
  for (const char* p = part.begin; p < part.end; ++line) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', part.end - p));
    const char* line_end = nl ? nl : part.end;
    // The bound on a line holds whether or not its end was read with it,
    // so the outcome never depends on how much of the file was read at once.
    if (static_cast<size_t>(line_end - p) > max_line) {
      fail("the line is longer than " + std::to_string(max_line) + " bytes");
      return;
    }
    float* out = part.rows.get() + std::min(part.row_count, part.max_rows) * dims;
    std::string_view word;
    switch (parse_line(p, line_end, dims, rule, out, word, why)) {
      case LineKind::Bad: fail(std::move(why)); return;
      case LineKind::Blank: break;
      case LineKind::Row:
        if (auto bad = validate_utf8(word)) {
          if (unicode_errors == UnicodeErrors::Strict) {
            fail("the word " + quote_excerpt(word) + " is not UTF-8 (" + bad->describe() + ")");
            return;
          }
          decoded = decode_word(word, unicode_errors);
          word = decoded;
          // Bytes dropped from a GloVe word with spaces may leave a number
          // as its last field: the line then has more values than the first
          // row, as gensim, which decodes a line before it splits it, reads it.
          const size_t space = word.rfind(' ');
          if (rule == RowRule::kSpacedWords && space != std::string_view::npos &&
              is_number(word.data() + space + 1, word.data() + word.size())) {
            fail("expected a word and " + std::to_string(dims) +
                 " numbers as the first row has, found more numbers");
            return;
          }
        }
        if (part.row_count == part.max_rows) {
          // Cannot happen: every row takes at least 2 * dims bytes.
          fail("more rows than the lines can hold");
          return;
        }
        part.norms.push_back(l2_normalize(out, static_cast<size_t>(dims)));
        part.words.push_back(word);
        ++part.row_count;
        break;
    }
    p = nl ? nl + 1 : part.end;
  }
}

// The line of the row numbered `row` (from 0) of a part: blank lines hold
// no row.
uint64_t line_of_row(const Part& part, uint64_t row) {
  uint64_t line = part.first_line;
  for (const char* p = part.begin; p < part.end; ++line) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', part.end - p));
    const char* e = nl ? nl : part.end;
    const char* b = p;
    while (e > b && is_blank(e[-1])) --e;
    if (e > b && row-- == 0) return line;
    p = nl ? nl + 1 : part.end;
  }
  return line;
}

Error read_failed(IoError err) {
  return Error::read_error("Cannot read text vectors", std::move(err));
}

// The unparsed input: [0, filled) of `bytes`, read from `r`.
class Input {
 public:
  explicit Input(BufReader& r) : r_(r) {}

  // Appends up to `n` more bytes; at the end of the data, eof() is true.
  Status read_more(size_t n) {
    make_room(n);
    return fill();
  }
  // read_more in two steps: the room made (which may fail to allocate),
  // then filled (which allocates nothing, so that it may run on a thread of
  // its own).
  void make_room(size_t n) {
    // Little room beyond the end of a small file, but blocks past the size
    // seen at open (BufReader::read_size).
    want_ = r_.read_size(n);
    if (bytes_.size() < filled_ + want_) bytes_.resize(filled_ + want_);
  }
  Status fill() {
    VARN_TRY_ASSIGN_MAP(const size_t count, r_.read_up_to(bytes_.data() + filled_, want_),
                        read_failed);
    filled_ += count;
    if (count < want_) eof_ = true;
    return Status::success();
  }
  // Starts again with the `n` bytes at `p` (of another input: the part of
  // a line it left).
  void restart(const char* p, size_t n) {
    if (bytes_.size() < n) bytes_.resize(n);
    if (n > 0) std::memcpy(bytes_.data(), p, n);
    filled_ = n;
    eof_ = false;
  }
  // Drops the first `n` bytes.
  void consume(size_t n) {
    if (n == 0) return;
    std::memmove(bytes_.data(), bytes_.data() + n, filled_ - n);
    filled_ -= n;
  }

  const char* data() const { return bytes_.data(); }
  size_t size() const { return filled_; }
  bool eof() const { return eof_; }

 private:
  BufReader& r_;
  std::vector<char> bytes_;
  size_t filled_ = 0;
  size_t want_ = 0;  // what fill() asks for
  bool eof_ = false;
};

// The most bytes read at a time after the first line: two such blocks are
// held, the one parsed and the one read meanwhile.
constexpr size_t kMaxBlock = size_t{32} << 20;
// Smaller blocks are read in turn with their parsing: handing them to
// another thread would cost more than it overlaps.
constexpr size_t kMinBlockBehind = size_t{1} << 20;

// Fills inputs on a thread of its own, one at a time, while the caller
// parses the last one: one thread for the whole read, handed each block.
class Filler {
 public:
  Filler() : thread_([this] { run(); }) {}
  Filler(const Filler&) = delete;
  Filler& operator=(const Filler&) = delete;
  // Lets the fill under way end, then the thread.
  ~Filler() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Starts filling `in` (whose room is made: Input::make_room), which must
  // stay alive until wait() or the end of the filler.
  void start(Input* in) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = in;
      busy_ = true;
    }
    changed_.notify_all();
  }

  // Waits for the fill started last; its outcome.
  Status wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return std::move(outcome_);
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return quit_ || job_ != nullptr; });
      if (quit_) return;
      Input* in = std::exchange(job_, nullptr);
      lock.unlock();
      Status outcome;
      std::exception_ptr failure;
      try {
        outcome = in->fill();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      outcome_ = std::move(outcome);
      failure_ = failure;
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  Condition changed_;
  Input* job_ = nullptr;  // the input to fill next, under mutex_
  bool busy_ = false;     // a fill was started and has not ended, under mutex_
  bool quit_ = false;
  Status outcome_;  // of the last fill, under mutex_
  std::exception_ptr failure_;
  std::thread thread_;  // last: started once the rest is made
};

}  // namespace

Result<WordVectors> read_text_vectors(BufReader& r, TextHeader mode, Observer* observer,
                                      const TextReadOptions& options) {
  const size_t threads = options.threads ? options.threads : static_cast<size_t>(core_count());
  const size_t piece = std::max<size_t>(options.piece_bytes, 1);
  Input input(r);

  // The first line: the header, or the first row, which tells the dimension.
  const char* nl = nullptr;
  for (;;) {
    nl = input.size() ? static_cast<const char*>(std::memchr(input.data(), '\n', input.size()))
                      : nullptr;
    if (nl || input.eof()) break;
    if (input.size() > options.max_line) {
      return line_too_long(1, options.max_line);
    }
    VARN_TRY(input.read_more(piece));
  }
  const size_t first_len = nl ? nl - input.data() + 1 : input.size();
  // The bound holds whether or not the line's end was read with it.
  if (first_len - (nl ? 1 : 0) > options.max_line) return line_too_long(1, options.max_line);
  const std::string_view first(input.data(), first_len);
  if (first.empty()) return at_line(1, "the file is empty: no header and no vectors");
  auto header = mode == TextHeader::Absent ? std::nullopt : parse_vectors_header(first);
  if (mode == TextHeader::Present && !header) {
    return at_line(1, "expected the header 'WORDS DIMENSIONS', found " + quote_excerpt(first));
  }
  uint64_t dims;
  uint64_t line_no = 1;
  if (header) {
    dims = header->dims;
    if (dims == 0) return at_line(1, "the header announces vectors of 0 values");
    if (dims > options.max_line / 2) {
      return at_line(1, "the header announces vectors of " + std::to_string(dims) +
                            " values, more than a line of at most " +
                            std::to_string(options.max_line) + " bytes can hold");
    }
    // Every row takes at least 2 bytes a value: a count the rest of the file
    // cannot hold is refused before anything is allocated.
    if (r.file_size()) {
      const uint64_t rest = input.size() - first_len + r.remaining();
      if (header->words > (rest + 1) / (2 * dims)) {
        return at_line(1, "the header announces " + std::to_string(header->words) + " words of " +
                              std::to_string(dims) + " values, more than the " +
                              std::to_string(rest) + " bytes after it can hold");
      }
    }
    input.consume(first_len);
    line_no = 2;
  } else {
    // GloVe: the first row tells the dimension, the fields after its first
    // space (its word is what comes before, as in every row that has just
    // its values after the word). A first line "N D" is the header of
    // word2vec text, never a word and its one value.
    if (parse_vectors_header(first)) {
      return at_line(1, quote_excerpt(first) +
                            " is the header 'WORDS DIMENSIONS' of word2vec text, not a word "
                            "and its values: the file looks like word2vec-text");
    }
    const char* b = first.data();
    const char* e = b + first.size();
    while (e > b && is_blank(e[-1])) --e;
    const char* space = static_cast<const char*>(std::memchr(b, ' ', e - b));
    const size_t values = space ? count_fields(space + 1, e) : 0;
    if (values < 1) {
      return at_line(1, "expected a word and its values, found " + quote_excerpt(first));
    }
    if (values < 2) {
      return at_line(1, "expected a word and at least 2 numbers, found " + quote_excerpt(first));
    }
    dims = values;
  }
  const RowRule rule = header ? RowRule::kExact : RowRule::kSpacedWords;

  WordVectors vectors(dims);
  const uint64_t announced = header ? header->words : 0;
  // The lines of one block are parsed on all threads while the next block
  // is read on a thread of its own: the decompression of a compressed input
  // overlaps the parsing.
  const size_t block = std::min(piece * threads, std::max(piece, kMaxBlock));
  Input spare(r);
  Input* in = &input;
  Input* next = &spare;
  // Made when a second block is wanted (after the inputs, so that it ends
  // before them).
  std::optional<Filler> filler;
  for (;;) {
    // The whole lines read so far.
    size_t whole = in->size();
    if (!in->eof()) {
      const void* last = in->size() ? ::memrchr(in->data(), '\n', in->size()) : nullptr;
      whole = last ? static_cast<const char*>(last) - in->data() + 1 : 0;
    }
    // The next block, after the part of a line this one leaves, read
    // meanwhile unless that part is already too long or the observer says
    // stop (both told once this block's lines are parsed, as they come
    // after them).
    const bool more = !in->eof();
    const size_t left = in->size() - whole;
    bool go_on = true;
    bool reading = false;
    if (more) {
      go_on = !observer || observer->keep_going();
      if (go_on && left <= options.max_line) {
        next->restart(in->data() + whole, left);
        next->make_room(block);
        if (block >= kMinBlockBehind) {
          if (!filler) filler.emplace();
          filler->start(next);
          reading = true;
        }
      }
    }
    if (whole > 0) {
      const char* begin = in->data();
      const char* end = begin + whole;
      const size_t workers = std::clamp<size_t>(whole / (size_t{1} << 20), 1, threads);
      std::vector<Part> parts(workers);
      const char* at = begin;
      uint64_t line = line_no;
      for (size_t w = 0; w < workers; ++w) {
        Part& part = parts[w];
        part.begin = at;
        if (w + 1 == workers) {
          at = end;
        } else {
          const char* cut = std::max(at, begin + whole * (w + 1) / workers);
          const char* to = static_cast<const char*>(std::memchr(cut, '\n', end - cut));
          at = to ? to + 1 : end;
        }
        part.end = at;
      }
      // Pieces taken in turn by the calling thread and the pool's, so that
      // one that a busy machine holds up leaves the rest to the others.
      share_chunks(workers, workers, [&](size_t, uint64_t i) {
        parse_part(parts[i], dims, rule, options.unicode_errors, options.max_line);
      });
      for (Part& part : parts) {
        part.first_line = line;
        // The rows of a part come before the bad line that stopped it: a row
        // past the announced count is the earlier fault, however the lines
        // were split into parts.
        const uint64_t before = vectors.rows.rows();
        if (header && before + part.row_count > announced) {
          return at_line(
              line_of_row(part, announced - before),
              "more rows than the " + std::to_string(announced) + " the header announces");
        }
        if (part.faulted) return at_line(part.fault_line(), part.fault);
        vectors.rows.append_block(std::move(part.rows), part.row_count);
        for (size_t i = 0; i < part.words.size(); ++i) vectors.words.push_back(part.words[i]);
        vectors.norms.insert(vectors.norms.end(), part.norms.begin(), part.norms.end());
        line += part.lines;
      }
      line_no = line;
    }
    if (!more) break;
    Status read = Status::success();
    if (reading) {
      read = filler->wait();
    } else if (go_on && left <= options.max_line) {
      read = next->fill();
    }
    if (left > options.max_line) return line_too_long(line_no, options.max_line);
    if (!go_on) return read_failed(cancelled());
    VARN_TRY(std::move(read));
    std::swap(in, next);
  }

  if (header && vectors.rows.rows() < announced) {
    return at_line(line_no, "the file ends after " + std::to_string(vectors.rows.rows()) +
                                " rows, the header announces " + std::to_string(announced));
  }
  vectors.metadata.insert("source_format", header ? "word2vec-text" : "glove");
  vectors.metadata.insert("words", static_cast<int64_t>(header ? announced : vectors.rows.rows()));
  vectors.metadata.insert("dims", static_cast<int64_t>(dims));
  return vectors;
}

namespace {

// Whether every field of `line` after the first is a number; the count of
// those fields.
bool numbers_after_word(std::string_view line, size_t& numbers) {
  numbers = 0;
  if (line.empty()) return false;  // (no memchr over the null data of an empty view)
  const char* e = line.data() + line.size();
  const char* p = static_cast<const char*>(std::memchr(line.data(), ' ', line.size()));
  if (!p) return false;
  for (;;) {
    while (p < e && *p == ' ') ++p;
    if (p == e) return numbers > 0;
    float value;
    if (read_float(p, e, value) == Number::NotANumber || (p < e && *p != ' ')) return false;
    ++numbers;
  }
}

// The first line of `text` without the white space it ends with; `whole`
// says whether a line end ends it within `text`.
std::string_view trimmed_line(std::string_view text, bool& whole) {
  const size_t nl = text.find('\n');
  whole = nl != std::string_view::npos;
  std::string_view line = text.substr(0, whole ? nl : text.size());
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  return line;
}

// Whether `line` (trimmed) is a row of word2vec text with `dims` values: a
// word and exactly `dims` numbers (any bytes in the word: the reader names
// the line of a word that is not UTF-8). A line cut by the end of the
// sniffed bytes (not `whole`) only needs a word and a number before its
// last field, which may be cut.
bool looks_like_row(std::string_view line, bool whole, uint64_t dims) {
  size_t numbers;
  if (!whole) {
    const size_t last = line.rfind(' ');
    if (last == std::string_view::npos) return false;
    return numbers_after_word(line.substr(0, last), numbers);
  }
  return numbers_after_word(line, numbers) && numbers == dims;
}

}  // namespace

bool sniff_text_vectors_with_header(std::string_view head) {
  bool whole;
  auto header = parse_vectors_header(trimmed_line(head, whole));
  if (!header || header->dims == 0 || !whole) return false;
  if (header->words == 0) return true;
  const std::string_view second = trimmed_line(head.substr(head.find('\n') + 1), whole);
  return looks_like_row(second, whole, header->dims);
}

bool sniff_glove(std::string_view head) {
  bool whole;
  std::string_view first = trimmed_line(head, whole);
  // A line "N D" is the header of word2vec text, never a word and its value.
  if (parse_vectors_header(first)) return false;
  size_t numbers;
  if (!whole) {
    // Cut by the end of the sniffed bytes: its last field may be cut too.
    const size_t last = first.rfind(' ');
    if (last == std::string_view::npos) return false;
    return numbers_after_word(first.substr(0, last), numbers) && numbers >= 2;
  }
  // A word and at least two values (a single value is too little to tell
  // a row from other text), and every other whole line the same: as many
  // fields, a word and numbers. A file with a word with spaces among its
  // first lines is read as GloVe when named so.
  if (!numbers_after_word(first, numbers) || numbers < 2) return false;
  std::string_view rest = head.substr(head.find('\n') + 1);
  for (;;) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return true;  // the last line may be cut
    const std::string_view line = trimmed_line(rest, whole);
    rest.remove_prefix(nl + 1);
    if (line.empty()) continue;
    size_t count;
    if (!numbers_after_word(line, count) || count != numbers) return false;
  }
}

// Whether `head` is a header "N D" and a whole second line whose bytes after
// its first space are at least three in four the characters of decimal
// numbers and the spaces between them.
bool looks_like_damaged_text_vectors(std::string_view head) {
  const size_t nl = head.find('\n');
  if (nl == std::string_view::npos || !parse_vectors_header(head.substr(0, nl + 1))) return false;
  const size_t end = head.find('\n', nl + 1);
  if (end == std::string_view::npos) return false;
  const std::string_view line = head.substr(nl + 1, end - nl - 1);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || space + 1 == line.size()) return false;
  const std::string_view values = line.substr(space + 1);
  size_t numeric = 0;
  for (const char c : values) {
    numeric += (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E' ||
               c == ' ' || c == '\r';
  }
  return numeric * 4 >= values.size() * 3;
}

}  // namespace varn
