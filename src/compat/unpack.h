// The input of a conversion as its format's reader sees it: the file
// itself, or the data inside the compressed streams (io/decompress.h) and
// the archive (io/archive.h) it is wrapped in, told from their magic bytes
// and read as a stream, layer on layer, never copied whole.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.h"
#include "io/archive.h"
#include "io/reader.h"
#include "io/source.h"

namespace varn {

// A compression or archive a conversion reads through, for lists of them.
struct InputContainer {
  std::string_view name;         // "gzip"
  std::string_view description;  // "gzip stream (.gz), of one member or several (pigz, bgzip)"
};

// Every compression, then every archive.
std::span<const InputContainer> input_containers();

class InputLayers {
 public:
  InputLayers() = default;
  InputLayers(const InputLayers&) = delete;
  InputLayers& operator=(const InputLayers&) = delete;

  // Whether there is a layer: the input is compressed or an archive.
  bool wrapped() const { return !readers_.empty(); }
  // The reader of the innermost data (the file's own reader when there is
  // no layer).
  BufReader& top(BufReader& file) { return readers_.empty() ? file : *readers_.back(); }
  // What the innermost data is, for the offsets of errors: "the
  // gzip-decompressed data", "member a.vec of the zip archive".
  const std::string& inner_name() const { return inner_name_; }

  // Whether a layer failed (its error names the compressed byte or the
  // archive's), rather than the data inside being malformed.
  bool layer_failed() const;

  // Reads what the format's reader left of the innermost data, so that the
  // streams beneath are checked to their ends (their checksums); and, of an
  // archive read as a stream whose member was taken as its only file, the
  // headers after it: another file is an error listing the members.
  Status finish();

 private:
  friend Result<std::unique_ptr<InputLayers>> unpack_input(BufReader&, bool, std::string_view,
                                                           size_t);
  std::vector<std::unique_ptr<ByteSource>> sources_;
  std::vector<std::unique_ptr<BufReader>> readers_;
  ArchiveReader* archive_ = nullptr;  // one of sources_, if any
  size_t archive_layer_ = 0;          // its place in sources_
  bool archive_streamed_ = false;     // read as a stream, not from a file it can seek in
  bool member_named_ = false;
  std::vector<ArchiveMember> members_;  // those seen so far
  std::string inner_name_;
};

// The layers of the input `file` reads (at its start, observed; `regular`:
// it reads a regular file, which an archive directly in it may be seeked
// in). `member` names the archive member to read; empty, the archive must
// hold one file. Each new reader has `capacity` bytes of buffer (for the
// detection's look at the first bytes). Errors are Read errors naming the
// layer: a damaged stream, a member missing, several files without a
// member named, an archive inside an archive.
Result<std::unique_ptr<InputLayers>> unpack_input(BufReader& file, bool regular,
                                                  std::string_view member, size_t capacity);

}  // namespace varn
