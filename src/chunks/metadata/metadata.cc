#include "chunks/metadata/metadata.h"

#include <sstream>

#include "chunks/io/chunk.h"
#include "io/coding.h"
#include "util/utf8.h"

namespace varn {

Result<Metadata> Metadata::read_chunk(BufReader& r) {
  VARN_TRY(ensure_chunk_type(r, ChunkIdentifier::Metadata));
  VARN_TRY_ASSIGN(uint64_t n, read_le<uint64_t>(r, "Cannot read chunk length"));
  VARN_TRY(ensure_remaining(r, n, "Cannot read TOML metadata"));
  std::string text(static_cast<size_t>(n), '\0');
  if (auto err = r.read_exact(text.data(), text.size())) {
    return Error::read_error("Cannot read TOML metadata", *err);
  }
  if (auto bad = validate_utf8(text)) {
    return Error::format("TOML metadata contains invalid UTF-8: " + bad->describe());
  }
  try {
    return Metadata(toml::parse(text));
  } catch (const toml::parse_error& e) {
    std::string desc(e.description());
    const auto& begin = e.source().begin;
    if (begin.line > 0) {
      desc += " at line " + std::to_string(begin.line) + " column " + std::to_string(begin.column);
    }
    return Error::format("Cannot deserialize TOML metadata: " + desc);
  }
}

std::string Metadata::to_toml() const {
  std::ostringstream out;
  out << toml::toml_formatter(table_, toml::toml_formatter::default_flags &
                                          ~toml::format_flags::indentation);
  std::string text = out.str();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

Status Metadata::write_chunk(BufWriter& w) const {
  std::string text = to_toml();
  VARN_TRY(write_le<uint32_t>(w, static_cast<uint32_t>(ChunkIdentifier::Metadata),
                              "Cannot write metadata chunk identifier"));
  VARN_TRY(write_le<uint64_t>(w, text.size(), "Cannot write metadata length"));
  VARN_TRY(write_bytes(w, text.data(), text.size(), "Cannot write metadata"));
  return Status::success();
}

}  // namespace varn
