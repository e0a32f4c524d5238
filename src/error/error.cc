/*
 * Builds errors by kind and renders each in two forms. A factory fills just the fields its kind
 * uses, and display() and debug() switch on the kind and read those fields back, so a new kind
 * needs a factory and a case in both. Causes sit behind shared pointers to const, so copies of an
 * error share one cause.
 */
#include "error/error.h"

namespace varn {

// Wrapping format("x") with the text "Cannot load" displays as "Cannot load", while debug() gives
// Context { context: "Cannot load", error: Format("x") }.
Error Error::context(Error inner, std::string text) {
  Error e(Kind::Context);
  e.text_ = std::move(text);
  e.inner_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

Error Error::format(std::string text) {
  Error e(Kind::Format);
  e.text_ = std::move(text);
  return e;
}

Error Error::ngram_conversion(std::string text) {
  Error e(Kind::NGramConversion);
  e.text_ = std::move(text);
  return e;
}

Error Error::matrix_shape(std::string shape_error) {
  Error e(Kind::MatrixShape);
  e.text_ = std::move(shape_error);
  return e;
}

Error Error::read_error(std::string_view desc, IoError error) {
  Error e(Kind::Read);
  // Copied into an owned string, because the error may outlive the characters that desc points to.
  e.text_ = std::string(desc);
  e.io_ = std::make_shared<const IoError>(std::move(error));
  return e;
}

Error Error::unknown_chunk_identifier(uint32_t identifier) {
  Error e(Kind::UnknownChunkIdentifier);
  e.identifier_ = identifier;
  return e;
}

Error Error::overflow() { return Error(Kind::Overflow); }

Error Error::conversion(std::string from, std::string to) {
  Error e(Kind::Conversion);
  e.text_ = std::move(from);
  e.text2_ = std::move(to);
  return e;
}

Error Error::quantization(std::string quantizer_error) {
  Error e(Kind::Quantization);
  e.text_ = std::move(quantizer_error);
  return e;
}

Error AsReadError::operator()(IoError&& error) const {
  return Error::read_error(desc, std::move(error));
}

Error AsWriteError::operator()(IoError&& error) const {
  return Error::write_error(desc, std::move(error));
}

Error Error::write_error(std::string_view desc, IoError error) {
  Error e(Kind::Write);
  e.text_ = std::string(desc);
  e.io_ = std::make_shared<const IoError>(std::move(error));
  return e;
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::Context: return text_;
    case Kind::Format: return "Invalid file format " + text_;
    case Kind::NGramConversion: return text_;
    // The stored shape text is left out here and appears in debug(); Quantization treats its text
    // the same way.
    case Kind::MatrixShape: return "Cannot construct matrix with the given shape";
    case Kind::Read: return text_;
    case Kind::UnknownChunkIdentifier:
      return "Unknown chunk identifier " + std::to_string(identifier_);
    case Kind::Overflow: return "Data cannot be represented using native word size";
    case Kind::Conversion: return "Can't convert " + text_ + " to " + text2_;
    case Kind::Quantization: return "Cannot quantize embeddings";
    case Kind::Write: return text_;
  }
  // Each enumerator returns from the switch, so this is reached just for a value outside the enum.
  return text_;
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Context:
      // Recurses through nested contexts down to the first cause. A moved-from Context error keeps
      // its kind but loses inner_, so it must not be rendered.
      return "Context { context: " + debug_quote(text_) + ", error: " + inner_->debug() + " }";
    case Kind::Format: return "Format(" + debug_quote(text_) + ")";
    case Kind::NGramConversion: return "NGramConversion(" + debug_quote(text_) + ")";
    case Kind::MatrixShape: return "MatrixShape(" + text_ + ")";
    case Kind::Read:
      return "Read { desc: " + debug_quote(text_) + ", error: " + io_->debug() + " }";
    case Kind::UnknownChunkIdentifier:
      return "UnknownChunkIdentifier(" + std::to_string(identifier_) + ")";
    case Kind::Overflow: return "Overflow";
    case Kind::Conversion:
      return "Conversion { from: " + debug_quote(text_) + ", to: " + debug_quote(text2_) + " }";
    case Kind::Quantization: return "Quantization(" + text_ + ")";
    case Kind::Write:
      return "Write { desc: " + debug_quote(text_) + ", error: " + io_->debug() + " }";
  }
  return "";
}

}  // namespace varn
