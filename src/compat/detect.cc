#include "compat/detect.h"

#include "compat/fasttext/convert.h"
#include "compat/floret/model.h"
#include "compat/vectors/formats.h"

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

Result<const InputFormat*> detect_input_format(std::string_view head) {
  for (const InputFormat* format : kFormats) {
    if (format->sniff(head)) return format;
  }
  return Error::read_error(
      "Cannot tell the format of the input",
      IoError::custom(IoError::Kind::InvalidData,
                      "it is none of " + describe_input_formats() +
                          "; to read it as one of them, name its format (--format, format=)"));
}

}  // namespace varn
