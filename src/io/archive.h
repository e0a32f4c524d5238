// Archives: zip and tar, read as a stream, one member at a time, so that a
// member is read as the whole file would be, without a copy of it on disk
// or in memory.
//
// A zip is read from its local headers, in order (as streaming unzippers
// do), so it reads from a pipe too: members stored or deflated (through
// ISA-L's inflate), of any size (zip64), their sizes in the header or in a
// data descriptor after the data; each member's CRC-32 and sizes are checked
// at its end. A tar (ustar, GNU and pax, for long names and large sizes) is
// its 512-byte headers, each checked against its checksum.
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

namespace varn {

enum class ArchiveKind { Zip, Tar };

// "zip", "tar".
std::string_view archive_name(ArchiveKind kind);

// The archive whose first bytes `head` are (a zip's local header or the end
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
class ArchiveReader : public ByteSource {
 public:
  // Reads the archive from `in` (not owned) at its position; the data of a
  // member not read is skipped (seeked past in a file, read past in a
  // stream).
  static std::unique_ptr<ArchiveReader> open(ArchiveKind kind, BufReader& in);
  ~ArchiveReader() override;

  // Past the rest of the current member, to the next member's header; nothing
  // at the end of the archive.
  virtual IoResult<std::optional<ArchiveMember>> next() = 0;

  ArchiveKind kind() const { return kind_; }

 protected:
  ArchiveReader(ArchiveKind kind, BufReader& in) : kind_(kind), in_(in) {}
  // "the zip archive is damaged at byte N: why" (N: of the archive).
  IoError damaged(uint64_t at, std::string_view why) const;

  ArchiveKind kind_;
  BufReader& in_;
};

}  // namespace varn
