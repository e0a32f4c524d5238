/*
 * Reads zip and tar archives front to back through one interface. ArchiveReader::open picks a
 * TarReader or a ZipReader, and the caller then alternates next(), which passes over what is left
 * of the current member and parses the following header, with read() until it returns 0. Both
 * readers count the current member's bytes, since the next header is found only by knowing where
 * the data ends. The zip reader works through its own buffer, ZipInput, because inflate may hand
 * back bytes it took too far. Damage is reported with a byte position in the archive.
 */
#include "io/archive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

namespace varn {

std::string_view archive_name(ArchiveKind kind) { return kind == ArchiveKind::Zip ? "zip" : "tar"; }

std::optional<ArchiveKind> detect_archive(std::string_view head) {
  // A head shorter than four bytes is compared as it is and simply does not match.
  if (head.substr(0, 4) == "PK\x03\x04" || head.substr(0, 4) == "PK\x05\x06") {
    return ArchiveKind::Zip;
  }
  // The size test has to come first: substr throws when its position lies past the end. The magic
  // takes bytes 257 to 261, hence 262. A tar without this magic is not detected.
  if (head.size() >= 262 && head.substr(257, 5) == "ustar") return ArchiveKind::Tar;
  return std::nullopt;
}

namespace {

// Units are decimal, not powers of 1024: 999 gives "999 bytes" and 1234567 gives "1.2 MB".
std::string size_text(uint64_t bytes) {
  char out[32];
  if (bytes < 1000) {
    std::snprintf(out, sizeof out, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1000 * 1000) {
    std::snprintf(out, sizeof out, "%.1f kB", static_cast<double>(bytes) / 1e3);
  } else if (bytes < uint64_t{1000} * 1000 * 1000) {
    std::snprintf(out, sizeof out, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else {
    std::snprintf(out, sizeof out, "%.1f GB", static_cast<double>(bytes) / 1e9);
  }
  return out;
}

// The numbers are put together byte by byte, so neither the host's byte order nor the alignment of
// `p` matters.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) {
  // Each byte is widened to unsigned before its shift: as a plain int, a top byte of 0x80 or more
  // shifted by 24 would reach the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const unsigned char* p) {
  return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

IoError unsupported(std::string why) {
  return IoError::custom(IoError::Kind::InvalidInput, std::move(why));
}

// Reads exactly `n` bytes, or fails with `short_error` when the data ends
// first.
IoStatus read_all(BufReader& in, void* dst, size_t n, const IoError& short_error) {
  VARN_TRY_ASSIGN(const size_t got, in.read_up_to(dst, n));
  // A count below `n` is taken as the end of the data, so this relies on read_up_to filling the
  // request whenever it can.
  if (got != n) return short_error;
  return {};
}

// The longest name or extended header taken: a header may not make the
// reader hold more.
constexpr uint64_t kMaxHeaderText = uint64_t{1} << 20;

// ---- tar ----------------------------------------------------------------

// A number field of a tar header: octal digits (padded with spaces or
// NULs), or base-256 when its first byte has the high bit set (GNU, for
// sizes of 8 GB and more).
std::optional<uint64_t> tar_number(const unsigned char* p, size_t n) {
  uint64_t value = 0;
  if (p[0] & 0x80) {
    if (p[0] != 0x80) return std::nullopt;  // negative, or beyond 64 bits
    for (size_t i = 1; i < n; ++i) {
      // Another shift by 8 would push out the top byte. In a 12-byte field, 11 bytes follow the
      // marker, so the first three of them must be zero for the value to fit.
      if (value >> 56) return std::nullopt;
      value = value << 8 | p[i];
    }
    return value;
  }
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
  bool digits = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    // Keeps the shift by 3 from losing bits. A 12-byte field holds at most 12 octal digits, 36
    // bits, and so never gets here.
    if (value >> 60) return std::nullopt;
    value = value << 3 | static_cast<uint64_t>(p[i] - '0');
    digits = true;
  }
  // After the digits only padding may follow, so "644x" is refused rather than read as 644.
  for (; i < n; ++i) {
    if (p[i] != ' ' && p[i] != 0) return std::nullopt;
  }
  // A field of nothing but padding counts as 0, not as an error.
  if (!digits) return uint64_t{0};
  return value;
}

// A text field ends at its first NUL, or fills all `n` bytes when it has none, as a name of
// exactly 100 bytes does.
std::string field(const unsigned char* p, size_t n) {
  const void* end = std::memchr(p, 0, n);
  return std::string(reinterpret_cast<const char*>(p),
                     end ? static_cast<const unsigned char*>(end) - p : n);
}

// Between calls the input stands inside the current member's data, with left_ bytes of it and then
// pad_ bytes of padding before the next header. next() sets both and read() lowers only left_.
class TarReader final : public ArchiveReader {
 public:
  explicit TarReader(BufReader& in) : ArchiveReader(ArchiveKind::Tar, in) {}

  IoResult<std::optional<ArchiveMember>> next() override {
    if (ended_) return std::optional<ArchiveMember>();
    // name_ is still the member being left, so an archive cut inside its data is reported under
    // the right name.
    if (left_ > in_.remaining()) return damaged(in_.position(), "it ends inside member " + name_);
    VARN_TRY(in_.skip(left_ + pad_));
    // Cleared before the header is parsed: if that fails or the archive ends, read() gives nothing
    // and a further next() does not skip the same bytes again.
    left_ = pad_ = 0;
    // These live for one call, so what an extended header says applies to the member returned by
    // this call and does not leak into later ones.
    std::optional<std::string> long_name, pax_path;
    std::optional<uint64_t> pax_size;
    for (;;) {
      const uint64_t at = in_.position();
      unsigned char h[512];
      VARN_TRY_ASSIGN(const size_t n, in_.read_up_to(h, sizeof h));
      if (n == 0) {
        // No end blocks: an archive some tools end at its last member.
        ended_ = true;
        return std::optional<ArchiveMember>();
      }
      if (n < sizeof h) return damaged(at, "it ends inside a header");
      // One block of zeros is enough to end the archive; whatever follows it is left unread.
      if (std::all_of(h, h + sizeof h, [](unsigned char c) { return c == 0; })) {
        ended_ = true;
        return std::optional<ArchiveMember>();
      }
      auto stored = tar_number(h + 148, 8);
      uint64_t sum = 0;
      int64_t signed_sum = 0;
      for (size_t i = 0; i < sizeof h; ++i) {
        // The checksum is taken with its own eight bytes counted as spaces, since it cannot
        // include itself.
        const unsigned char c = i >= 148 && i < 156 ? ' ' : h[i];
        sum += c;
        // Some old tars summed the header as signed chars, so either sum is accepted. They differ
        // only for bytes of 0x80 and more: 0xE9 adds 233 to one and -23 to the other.
        signed_sum += static_cast<signed char>(c);
      }
      if (!stored || (*stored != sum && static_cast<int64_t>(*stored) != signed_sum)) {
        return damaged(at, "a header's checksum does not match it");
      }
      auto size = tar_number(h + 124, 12);
      if (!size) return damaged(at, "a header's size is not a number");
      const char type = static_cast<char>(h[156]);
      if (type == 'L' || type == 'x' || type == 'g') {
        // A long name (GNU) or extended header (pax) for the next member,
        // or a global one (skipped).
        if (*size > kMaxHeaderText) return damaged(at, "an extended header is too long");
        std::string text(static_cast<size_t>(*size), '\0');
        VARN_TRY(read_all(in_, text.data(), text.size(),
                          damaged(at, "it ends inside an extended header")));
        // Data is padded to whole 512-byte blocks: 700 bytes leave 188 in the last block, so 324
        // are skipped. The outer remainder turns 512 into 0 when the size is already a multiple.
        VARN_TRY(in_.skip((512 - *size % 512) % 512));
        if (type == 'L') {
          long_name = field(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        } else if (type == 'x' && !pax(text, pax_path, pax_size)) {
          return damaged(at, "an extended header is malformed");
        }
        continue;
      }
      ArchiveMember m;
      // The pax path wins over the GNU long name, and both over the header's own field, which
      // holds at most 100 bytes.
      if (pax_path) {
        m.name = *pax_path;
      } else if (long_name) {
        m.name = *long_name;
      } else {
        m.name = field(h, 100);
        const std::string prefix = field(h + 345, 155);
        // The prefix counts only with the NUL after "ustar". GNU's older format has a space there
        // and uses the prefix bytes for other things.
        if (std::memcmp(h + 257, "ustar\0", 6) == 0 && !prefix.empty()) {
          m.name = prefix + "/" + m.name;
        }
      }
      // A pax size replaces the header's, whose octal digits cannot express large files. Using the
      // wrong one would misplace every header after this member.
      const uint64_t data = pax_size ? *pax_size : *size;
      // '0' and NUL both mark a plain file, and '7' a contiguous one, read in the same way.
      m.regular = type == '0' || type == '\0' || type == '7';
      // Links and devices keep their size field for what they point to:
      // they have no data here.
      const bool has_data = m.regular || type == '5' || !(type >= '1' && type <= '6');
      left_ = has_data ? data : 0;
      pad_ = (512 - left_ % 512) % 512;
      m.size = m.regular ? std::optional<uint64_t>(data) : std::nullopt;
      name_ = m.name;
      return std::optional<ArchiveMember>(std::move(m));
    }
  }

  IoResult<size_t> read(char* dst, size_t n) override {
    if (left_ == 0) return size_t{0};
    // Stops at the end of the data; the padding is left for next() to skip.
    if (n > left_) n = static_cast<size_t>(left_);
    VARN_TRY_ASSIGN(const size_t count, in_.read_up_to(dst, n));
    if (count == 0) return damaged(in_.position(), "it ends inside member " + name_);
    left_ -= count;
    return count;
  }

 private:
  // Takes the path and size of a pax extended header's records
  // ("LEN key=value\n" each): false when they are malformed.
  static bool pax(const std::string& text, std::optional<std::string>& path,
                  std::optional<uint64_t>& size) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t len = 0, i = pos;
      // LEN stops growing at the header limit, so it cannot overflow. Digits left over then fail
      // the test for a space below.
      while (i < text.size() && text[i] >= '0' && text[i] <= '9' && len < kMaxHeaderText) {
        len = len * 10 + static_cast<size_t>(text[i++] - '0');
      }
      // LEN counts the whole record: its own digits, the space and the newline. In "12 path=a.b\n"
      // the digits end at i = 2, the newline is at 11, and the record between them is the 8 bytes
      // "path=a.b". Requiring LEN to exceed the digits and the space keeps that length from going
      // below zero.
      if (i == pos || i >= text.size() || text[i] != ' ' || len <= i - pos + 1 ||
          len > text.size() - pos || text[pos + len - 1] != '\n') {
        return false;
      }
      const std::string_view record(text.data() + i + 1, pos + len - 1 - (i + 1));
      const size_t eq = record.find('=');
      if (eq == std::string_view::npos) return false;
      const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
      // Other keys are passed over; when a key comes twice, the later record wins.
      if (key == "path") path = std::string(value);
      if (key == "size") {
        uint64_t v = 0;
        // Nineteen digits always fit in 64 bits, so the sum below needs no overflow check.
        if (value.empty() || value.size() > 19) return false;
        for (char c : value) {
          if (c < '0' || c > '9') return false;
          v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        size = v;
      }
      pos += len;
    }
    return true;
  }

  uint64_t left_ = 0;  // data bytes of the current member not read yet
  uint64_t pad_ = 0;   // the padding after them
  bool ended_ = false;
  std::string name_;
};

// ---- zip ----------------------------------------------------------------

// The bytes of a zip, taken from its reader through a buffer of its own:
// ISA-L's inflate, at the end of a member's deflated data, gives back the
// bytes it had taken ahead (up to 8, maybe of the block before), which the
// next header then begins with.
class ZipInput {
 public:
  // The block is read in behind kCarry spare bytes, which hold the tail of the block before.
  explicit ZipInput(BufReader& in) : in_(in), buf_(new uint8_t[kCarry + kBlock]) {}

  // The reader is ahead by the bytes still buffered, so they are taken off to give the place the
  // parser has reached.
  uint64_t position() const { return in_.position() - avail_; }
  uint64_t remaining() const {
    const uint64_t rest = in_.remaining();
    // UINT64_MAX is passed on as it is, since adding to it would wrap to a small number.
    return rest == UINT64_MAX ? rest : rest + avail_;
  }

  // The buffered bytes, a new block when none are left: none at the end.
  IoStatus fill() {
    if (avail_ > 0) return {};
    uint8_t* const start = buf_.get() + kCarry;
    if (next_) {
      // The last bytes taken are moved to just before the new block, so that a pointer stepping
      // back from its start still finds them. After a block of only 3 bytes, source and
      // destination overlap (offsets 3 to 10 move to 0 to 7), hence memmove.
      const size_t keep = std::min<size_t>(kCarry, static_cast<size_t>(next_ - buf_.get()));
      std::memmove(start - keep, next_ - keep, keep);
    }
    VARN_TRY_ASSIGN(avail_, in_.read_up_to(start, kBlock));
    next_ = start;
    return {};
  }
  const uint8_t* next() const { return next_; }
  size_t avail() const { return avail_; }
  // Where the buffered bytes now begin: after those taken, or before, for
  // those given back.
  void set(const uint8_t* next, size_t avail) {
    next_ = next;
    avail_ = avail;
  }

  // Gives at most what is buffered, so a short count does not mean the end; for a nonzero `n`,
  // only 0 does.
  IoResult<size_t> read(void* dst, size_t n) {
    VARN_TRY(fill());
    if (n > avail_) n = avail_;
    std::memcpy(dst, next_, n);
    next_ += n;
    avail_ -= n;
    return n;
  }
  // Exactly `n` bytes, or `short_error` when the data ends first.
  IoStatus read_all(void* dst, size_t n, const IoError& short_error) {
    auto* out = static_cast<uint8_t*>(dst);
    // Loops because a header may lie across two blocks.
    while (n > 0) {
      VARN_TRY_ASSIGN(const size_t count, read(out, n));
      if (count == 0) return short_error;
      out += count;
      n -= count;
    }
    return {};
  }
  IoStatus skip(uint64_t n) {
    // Buffered bytes go first; only the rest is skipped in the reader, which already stands past
    // them.
    const size_t here = static_cast<size_t>(std::min<uint64_t>(n, avail_));
    next_ += here;
    avail_ -= here;
    if (n == here) return {};
    return in_.skip(n - here);
  }

 private:
  static constexpr size_t kCarry = 8;
  static constexpr size_t kBlock = size_t{256} << 10;
  BufReader& in_;
  std::unique_ptr<uint8_t[]> buf_;
  const uint8_t* next_ = nullptr;
  size_t avail_ = 0;
};

// Signatures as le32 reads them: the bytes "PK\x03\x04", 50 4B 03 04 in hex, give 0x04034b50.
constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kEndRecord = 0x06054b50;
constexpr uint32_t kZip64EndRecord = 0x06064b50;
constexpr uint32_t kDescriptor = 0x08074b50;
constexpr uint16_t kStored = 0, kDeflated = 8;

class ZipReader final : public ArchiveReader {
 public:
  explicit ZipReader(BufReader& in) : ArchiveReader(ArchiveKind::Zip, in), input_(in) {}

  IoResult<std::optional<ArchiveMember>> next() override {
    if (ended_) return std::optional<ArchiveMember>();
    if (in_member_ && !member_done_) {
      VARN_TRY(skip_member());
    }
    in_member_ = false;
    const uint64_t at = input_.position();
    unsigned char h[30];
    // Only the signature is read at first, because an end record can be shorter than the 30 bytes
    // of a member's header.
    VARN_TRY(input_.read_all(h, 4, damaged(at, "it ends before its central directory")));
    const uint32_t sig = le32(h);
    if (sig == kCentralHeader || sig == kEndRecord || sig == kZip64EndRecord) {
      // The central directory: every member has been seen.
      ended_ = true;
      return std::optional<ArchiveMember>();
    }
    if (sig != kLocalHeader) {
      // cur_ is still the previous member here, and its name is empty if there was none.
      return damaged(at, "no member's header where one should begin" +
                             (cur_.name.empty() ? std::string()
                                                : " (after member " + cur_.name +
                                                      ": its stored size may be wrong)"));
    }
    VARN_TRY(input_.read_all(h + 4, 26, damaged(at, "it ends inside a member's header")));
    Member m;
    m.flags = le16(h + 6);
    m.method = le16(h + 8);
    m.crc = le32(h + 14);
    const uint32_t csize32 = le32(h + 18), usize32 = le32(h + 22);
    m.csize = csize32;
    m.usize = usize32;
    std::string name(le16(h + 26), '\0');
    std::string extra(le16(h + 28), '\0');
    VARN_TRY(
        input_.read_all(name.data(), name.size(), damaged(at, "it ends inside a member's header")));
    VARN_TRY(input_.read_all(extra.data(), extra.size(),
                             damaged(at, "it ends inside a member's header")));
    // zip64: sizes of 4 GB and more in an extra field, the full ones first.
    const auto* e = reinterpret_cast<const unsigned char*>(extra.data());
    for (size_t i = 0; i + 4 <= extra.size();) {
      const uint16_t id = le16(e + i), len = le16(e + i + 2);
      // A field said to be longer than what is left ends the scan without an error, and the sizes
      // stay as the header gave them.
      if (len > extra.size() - i - 4) break;
      if (id == 0x0001) {
        m.zip64 = true;
        size_t k = i + 4;
        const size_t end = k + len;
        // The extra field holds just the sizes that are all ones in the header, the uncompressed
        // one first. If only the compressed size is, its 8 bytes come at the start of the field,
        // which is why `k` moves only when a value is taken.
        if (usize32 == 0xFFFFFFFF && k + 8 <= end) m.usize = le64(e + k), k += 8;
        if (csize32 == 0xFFFFFFFF && k + 8 <= end) m.csize = le64(e + k), k += 8;
      }
      i += 4 + len;
    }
    m.name = name;
    m.descriptor = (m.flags & 0x08) != 0;
    if (m.flags & 0x01) return unsupported("member " + name + " of the zip archive is encrypted");
    if (m.method != kStored && m.method != kDeflated) {
      return unsupported("member " + name + " of the zip archive is compressed with method " +
                         std::to_string(m.method) +
                         ", which is not supported (only stored and deflated members are)");
    }
    // Deflated data marks its own end, so its size may come afterwards. Stored data has no such
    // mark, and without a size its end cannot be told.
    if (m.method == kStored && m.descriptor) {
      return unsupported("member " + name +
                         " of the zip archive is stored without its size (a zip written to a "
                         "stream): unzip it first");
    }
    cur_ = std::move(m);
    in_member_ = true;
    member_done_ = false;
    // The counters and the CRC start again for each member; finish_member compares them with the
    // stored values.
    consumed_ = produced_ = 0;
    crc_ = 0;
    if (cur_.method == kDeflated) {
      isal_inflate_init(state_.get());
      // Zip holds raw deflate data, with no zlib or gzip wrapper. The CRC is computed in read()
      // instead, for both methods.
      state_->crc_flag = ISAL_DEFLATE;
    }
    // A zip marks a directory by a trailing slash in its name.
    ArchiveMember out{cur_.name, std::nullopt, cur_.name.empty() || cur_.name.back() != '/'};
    if (!cur_.descriptor) out.size = cur_.usize;
    return std::optional<ArchiveMember>(std::move(out));
  }

  IoResult<size_t> read(char* dst, size_t n) override {
    if (!in_member_ || member_done_) return size_t{0};
    if (cur_.method == kStored) {
      const uint64_t left = cur_.csize - consumed_;
      if (left == 0) {
        // A stored member is checked by the call after its last byte, the one that returns 0. A
        // caller that stops once it has the expected number of bytes never gets the check.
        VARN_TRY(finish_member());
        return size_t{0};
      }
      if (n > left) n = static_cast<size_t>(left);
      VARN_TRY_ASSIGN(const size_t count, input_.read(dst, n));
      if (count == 0) return damaged(input_.position(), "it ends inside member " + cur_.name);
      consumed_ += count;
      produced_ += count;
      crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(dst), count);
      return count;
    }
    // ISA-L counts its output space in 32 bits.
    if (n > UINT32_MAX) n = UINT32_MAX;
    for (;;) {
      VARN_TRY(input_.fill());
      size_t offered = input_.avail();
      if (!cur_.descriptor) {
        // Never past the stored compressed size.
        const uint64_t left = cur_.csize - consumed_;
        if (offered > left) offered = static_cast<size_t>(left);
      }
      if (offered == 0) {
        if (!cur_.descriptor && consumed_ == cur_.csize) {
          return damaged(input_.position(),
                         "member " + cur_.name + "'s data runs past its stored compressed size");
        }
        return damaged(input_.position(), "it ends inside member " + cur_.name);
      }
      const size_t held = input_.avail() - offered;  // past the stored size
      state_->next_in = const_cast<uint8_t*>(input_.next());
      state_->avail_in = static_cast<uint32_t>(offered);
      state_->next_out = reinterpret_cast<uint8_t*>(dst);
      state_->avail_out = static_cast<uint32_t>(n);
      const int rc = isal_inflate(state_.get());
      // Bytes taken, less those given back at the end of the data.
      consumed_ = consumed_ + offered - state_->avail_in;
      // The held bytes directly follow those offered, so adding them back restores the whole rest
      // of the buffer.
      input_.set(state_->next_in, state_->avail_in + held);
      const size_t count = n - state_->avail_out;
      produced_ += count;
      crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(dst), count);
      if (rc < 0) {
        return damaged(input_.position(), "member " + cur_.name + "'s deflated data is invalid");
      }
      if (state_->block_state == ISAL_BLOCK_FINISH) {
        // Checked before the last bytes are returned: if the sizes or the CRC do not match, the
        // caller gets the error instead of them.
        VARN_TRY(finish_member());
        return count;
      }
      // Inflate can take input without giving output yet. Returning 0 then would tell the caller
      // that the member has ended, so the loop feeds it more.
      if (count > 0) return count;
    }
  }

 private:
  struct Member {
    std::string name;
    uint16_t flags = 0, method = 0;
    uint32_t crc = 0;
    uint64_t csize = 0, usize = 0;
    // zip64 records that the extra field is present, whatever it holds, because that decides the
    // width of the sizes in the data descriptor.
    bool zip64 = false, descriptor = false;
  };

  // The end of the current member's data: its data descriptor read, if it
  // has one, and its sizes and CRC-32 checked against what was read.
  IoStatus finish_member() {
    // Set before the checks, so that after a failed one neither read() nor next() goes back to
    // this member's data.
    member_done_ = true;
    const uint64_t at = input_.position();
    if (cur_.descriptor) {
      unsigned char d[24];
      const IoError short_error = damaged(at, "it ends inside member " + cur_.name + "'s sizes");
      VARN_TRY(input_.read_all(d, 4, short_error));
      size_t have = 4;
      // Without the signature, the four bytes just read are already the CRC and are kept. With it,
      // they are overwritten. With 32-bit sizes, 12 bytes are taken in all, or 16 with the
      // signature.
      if (le32(d) == kDescriptor) have = 0;  // the optional signature
      const size_t sizes = cur_.zip64 ? 16 : 8;
      VARN_TRY(input_.read_all(d + have, 4 + sizes - have, short_error));
      cur_.crc = le32(d);
      cur_.csize = cur_.zip64 ? le64(d + 4) : le32(d + 4);
      cur_.usize = cur_.zip64 ? le64(d + 12) : le32(d + 8);
    }
    // Sizes are compared before the CRC, as a wrong size tells more about what went wrong.
    if (consumed_ != cur_.csize) {
      return damaged(at, "member " + cur_.name + "'s stored compressed size is " +
                             std::to_string(cur_.csize) + " bytes, but its data takes " +
                             std::to_string(consumed_));
    }
    if (produced_ != cur_.usize) {
      return damaged(at, "member " + cur_.name + "'s stored size is " + std::to_string(cur_.usize) +
                             " bytes, but it holds " + std::to_string(produced_));
    }
    if (crc_ != cur_.crc) {
      char text[96];
      std::snprintf(text, sizeof text, "'s CRC-32 is 0x%08x, but its data's is 0x%08x", cur_.crc,
                    crc_);
      return damaged(at, "member " + cur_.name + text);
    }
    return {};
  }

  // Past the rest of the current member: seeked past when its size is
  // stored, else read through (to find its end).
  IoStatus skip_member() {
    if (!cur_.descriptor) {
      member_done_ = true;
      // consumed_ cannot exceed csize here, since read() never goes past the stored size, so the
      // subtraction does not wrap.
      if (cur_.csize - consumed_ > input_.remaining()) {
        return damaged(input_.position(), "it ends inside member " + cur_.name);
      }
      // A member passed over this way is not checked against its CRC; one with a descriptor, read
      // through below, is.
      return input_.skip(cur_.csize - consumed_);
    }
    std::unique_ptr<char[]> scratch(new char[size_t{1} << 16]);
    for (;;) {
      VARN_TRY_ASSIGN(const size_t got, read(scratch.get(), size_t{1} << 16));
      // read() sets member_done_ when the data ends, and the call after that returns 0.
      if (got == 0 && member_done_) return {};
    }
  }

  // This takes its bytes from the same reader as the base class's in_ and runs ahead of it, so
  // positions and reads here must go through input_.
  ZipInput input_;
  Member cur_;
  bool in_member_ = false, member_done_ = false, ended_ = false;
  uint64_t consumed_ = 0, produced_ = 0;
  uint32_t crc_ = 0;
  std::unique_ptr<inflate_state> state_ = std::make_unique<inflate_state>();
};

}  // namespace

std::string describe_members(const std::vector<ArchiveMember>& members) {
  std::string out;
  for (const ArchiveMember& m : members) {
    // With no regular member at all, the result is an empty string.
    if (!m.regular) continue;
    if (!out.empty()) out += ", ";
    out += m.name + " (" + (m.size ? size_text(*m.size) : std::string("size unknown")) + ")";
  }
  return out;
}

ArchiveReader::~ArchiveReader() = default;

IoError ArchiveReader::damaged(uint64_t at, std::string_view why) const {
  return IoError::custom(IoError::Kind::InvalidData, "the " + std::string(archive_name(kind_)) +
                                                         " archive is damaged at its byte " +
                                                         std::to_string(at) + ": " +
                                                         std::string(why));
}

// The reader returned keeps a reference to `in`, which has to outlive it.
std::unique_ptr<ArchiveReader> ArchiveReader::open(ArchiveKind kind, BufReader& in) {
  if (kind == ArchiveKind::Zip) return std::make_unique<ZipReader>(in);
  return std::make_unique<TarReader>(in);
}

}  // namespace varn
