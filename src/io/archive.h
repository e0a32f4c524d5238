// Archives: zip and tar, read through libarchive as a stream, one member at
// a time, so that a member is read as the whole file would be, without a
// copy of it on disk or in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "io/reader.h"
#include "io/source.h"

struct archive;

namespace varn {

enum class ArchiveKind { Zip, Tar };

// "zip", "tar".
std::string_view archive_name(ArchiveKind kind);

// The archive whose first bytes `head` are (a local header or the end
// record of an empty zip; tar's "ustar" magic), if any.
std::optional<ArchiveKind> detect_archive(std::string_view head);

// An entry of an archive, as its header gives it.
struct ArchiveMember {
  std::string name;
  std::optional<uint64_t> size;  // unknown for a zip member written to a stream
  bool regular;                  // a file (not a directory, a link, ...)
};

// "a.vec (1.2 MB), b.bin (3.0 MB)": the regular members and their sizes.
std::string describe_members(const std::vector<ArchiveMember>& members);

// The members of an archive in their order: next() moves to the next one,
// read() gives the data of the current one.
class ArchiveReader final : public ByteSource {
 public:
  // Reads the archive from `in` (not owned) at its position. `seekable`:
  // `in` reads a regular file from its start, which may be seeked in (so a
  // zip is read from its central directory, other members skipped without
  // being read).
  static std::variant<std::unique_ptr<ArchiveReader>, IoError> open(ArchiveKind kind, BufReader& in,
                                                                    bool seekable);
  ~ArchiveReader() override;

  // The next member's header, or nothing at the end of the archive.
  std::variant<std::optional<ArchiveMember>, IoError> next();

  // The current member's data.
  std::variant<size_t, IoError> read(char* dst, size_t n) override;

  ArchiveKind kind() const { return kind_; }

 private:
  ArchiveReader(ArchiveKind kind, BufReader& in, bool seekable);
  IoError failure(std::string_view what);

  friend struct ArchiveCallbacks;
  ArchiveKind kind_;
  BufReader& in_;
  bool seekable_;
  struct archive* a_ = nullptr;
  std::unique_ptr<char[]> buf_;
  std::optional<IoError> in_error_;  // what reading `in_` failed with
};

}  // namespace varn
