// Free-form metadata as a TOML document.
//
// Chunk (identifier 5):
//   u64 n, the byte length of the text
//   n bytes of UTF-8 TOML text (no type id, no padding)
#pragma once

#include <optional>
#include <string>

#include "chunks/chunk.h"
#include "error/error.h"
#include "io/reader.h"
#include "io/writer.h"
#include "util/toml.h"

namespace varn {

class Metadata {
 public:
  explicit Metadata(toml::table table) : table_(std::move(table)) {}

  // Reads the chunk and keeps its text as it was, so that writing the
  // metadata of a loaded file again gives the same bytes.
  static Result<Metadata> read_chunk(BufReader& r);
  // Writes the text read from a file, else the table as to_toml() gives it.
  Status write_chunk(BufWriter& w) const;
  static constexpr ChunkIdentifier chunk_identifier() { return ChunkIdentifier::Metadata; }

  const toml::table& table() const { return table_; }
  // The table as TOML text, keys in ascending order: the one serialiser of
  // metadata (the chunk writer and the bindings use it). Reading the text
  // back gives the same table, whatever its keys and strings hold.
  std::string to_toml() const;
  // The chunk's text as the file holds it; nothing for metadata built in
  // memory.
  const std::optional<std::string>& source_text() const { return text_; }

 private:
  toml::table table_;
  std::optional<std::string> text_;  // the chunk's text, when read from a file
};

}  // namespace varn
