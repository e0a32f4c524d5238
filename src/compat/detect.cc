#include "compat/detect.h"

#include <algorithm>

#include "compat/fasttext/convert.h"
#include "compat/floret/model.h"
#include "compat/floret/text.h"
#include "compat/text/format.h"
#include "compat/text/text_vectors.h"
#include "compat/word2vec/format.h"

namespace varn {

namespace {

// Tried in this order: a format whose files another's sniff could also
// accept comes before it.
constexpr const InputFormat* kFormats[] = {
    &kFloretFormat,  // before fastText's: floret models carry fastText's magic
    &kFastTextFormat,
    &kFloretTextFormat,
    // Word vectors: text before binary, whose sniff only needs a byte that
    // text cannot hold among the first vector's; GloVe last, as its first
    // line may look like a header.
    &kWord2VecTextFormat,
    &kWord2VecBinaryFormat,
    &kGloveFormat,
};

}  // namespace

std::span<const InputFormat* const> input_formats() { return kFormats; }

const InputFormat* find_input_format(std::string_view name) {
  for (const InputFormat* format : kFormats) {
    if (format->name == name) return format;
  }
  return nullptr;
}

std::string describe_input_formats() {
  std::string out;
  for (const InputFormat* format : kFormats) {
    if (!out.empty()) out += ", ";
    out += std::string(format->name) + " (" + std::string(format->description) + ")";
  }
  return out;
}

IoResult<std::string_view> peek_head(BufReader& r) {
  for (size_t n = kSniffBytes;; n = std::min(2 * n, kMaxSniffBytes)) {
    VARN_TRY_ASSIGN(const std::string_view head, r.peek(n));
    // Fewer bytes than asked for: the data (or the reader's buffer) ends.
    if (head.size() < n || n == kMaxSniffBytes) return head;
    const size_t first_end = head.find('\n');
    if (first_end != std::string_view::npos &&
        head.find('\n', first_end + 1) != std::string_view::npos) {
      return head;
    }
  }
}

Result<const InputFormat*> detect_input_format(std::string_view head) {
  for (const InputFormat* format : kFormats) {
    if (format->sniff(head)) return format;
  }
  // A header "N D", then a line of a word and what reads mostly as numbers,
  // but not the row the header announces (of another count of values, with
  // a value that is not a number, a NUL): text vectors, whose reader names
  // the line that is wrong.
  if (looks_like_damaged_text_vectors(head)) return &kWord2VecTextFormat;
  return Error::read_error(
      "Cannot tell the format of the input",
      IoError::custom(IoError::Kind::InvalidData,
                      "it is none of " + describe_input_formats() +
                          "; to read it as one of them, name its format (--format, format=)"));
}

Status check_named_format(const InputFormat& format, std::string_view head) {
  if (!format.checked_when_named || format.sniff(head)) return Status::success();
  auto detected = detect_input_format(head);
  if (!detected.ok() || detected.value() == &format) return Status::success();
  const InputFormat* likely = detected.value();
  return Error::format("the input is not " + std::string(format.name) + " but looks like " +
                       std::string(likely->name) + ": name that format, or leave the format out");
}

}  // namespace varn
