// Free-form metadata as a TOML document.
//
// Chunk (identifier 5):
//   u64 n, the byte length of the text
//   n bytes of UTF-8 TOML text (no type id, no padding)
#pragma once

#include <string>

#include "error/error.h"
#include "io/reader.h"
#include "io/writer.h"
#include "util/toml.h"

namespace varn {

class Metadata {
 public:
  explicit Metadata(toml::table table) : table_(std::move(table)) {}

  static Result<Metadata> read_chunk(BufReader& r);
  Status write_chunk(BufWriter& w) const;

  const toml::table& table() const { return table_; }
  // The table as TOML text, keys in ascending order.
  std::string to_toml() const;

 private:
  toml::table table_;
};

}  // namespace varn
