#include "io/decompress.h"

#include <algorithm>
#include <bzlib.h>
#include <cstdint>
#include <cstring>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <string>
#include <zstd.h>

namespace varn {

std::string_view compression_name(Compression c) {
  switch (c) {
    case Compression::Gzip: return "gzip";
    case Compression::Bzip2: return "bzip2";
    case Compression::Xz: return "xz";
    case Compression::Zstd: return "zstd";
  }
  return "?";
}

std::optional<Compression> detect_compression(std::string_view head) {
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (starts("\x1f\x8b\x08")) return Compression::Gzip;
  // "BZh" and the block size digit, then the first block's magic (or the
  // end-of-stream magic of an empty stream).
  if (head.size() >= 10 && starts("BZh") && head[3] >= '1' && head[3] <= '9' &&
      (head.substr(4, 6) == "\x31\x41\x59\x26\x53\x59" ||
       head.substr(4, 6) == "\x17\x72\x45\x38\x50\x90")) {
    return Compression::Bzip2;
  }
  static constexpr char kXzMagic[] = {'\xfd', '7', 'z', 'X', 'Z', '\0'};
  if (starts(std::string_view(kXzMagic, sizeof kXzMagic))) return Compression::Xz;
  if (starts("\x28\xb5\x2f\xfd")) return Compression::Zstd;
  return std::nullopt;
}

namespace {

// How much compressed data is taken at once.
constexpr size_t kInputBlock = size_t{256} << 10;

// Bytes of the last block kept before the next one: ISA-L's inflate, at
// the end of a gzip member, gives back the bytes it had taken ahead (up to
// 8), which may be of the block before.
constexpr size_t kCarry = 8;

// What the decompressors share: the compressed input, taken a block at a
// time from its reader, and the errors that say where it stopped.
class Decompressor : public ByteSource {
 protected:
  Decompressor(BufReader& in, Compression c)
      : in_(in), kind_(c), buf_(new uint8_t[kCarry + kInputBlock]) {}

  // Takes the next block of compressed data when the last one is used up:
  // false at the end of the data.
  IoResult<bool> refill() {
    if (avail_ > 0) return true;
    if (in_eof_) return false;
    // The last bytes taken go before the new block, where a give-back
    // finds them.
    uint8_t* const start = buf_.get() + kCarry;
    if (next_) {
      const size_t keep = std::min<size_t>(kCarry, static_cast<size_t>(next_ - buf_.get()));
      std::memmove(start - keep, next_ - keep, keep);
    }
    VARN_TRY_ASSIGN(avail_, in_.read_up_to(start, kInputBlock));
    next_ = start;
    if (avail_ == 0) in_eof_ = true;
    return avail_ > 0;
  }
  void used(size_t n) {
    next_ += n;
    avail_ -= n;
  }
  // The compressed byte the decompressor is at: the first not handed to it.
  uint64_t offset() const { return in_.position() - avail_; }

  IoError damaged(std::string_view why) const {
    return IoError::custom(IoError::Kind::InvalidData,
                           "the " + std::string(compression_name(kind_)) +
                               " data is damaged at compressed byte " + std::to_string(offset()) +
                               ": " + std::string(why));
  }
  IoError truncated() const {
    return IoError::custom(IoError::Kind::InvalidData,
                           "the " + std::string(compression_name(kind_)) +
                               " data ends early, within a stream (at compressed byte " +
                               std::to_string(offset()) + ")");
  }

  BufReader& in_;
  Compression kind_;
  std::unique_ptr<uint8_t[]> buf_;
  const uint8_t* next_ = nullptr;
  size_t avail_ = 0;
  bool in_eof_ = false;
  bool done_ = false;  // every stream read to its end, and the input too
};

// gzip through ISA-L's inflate, which the measurement in
// bench/bench_compressed.py found about 2.5 times as fast as zlib's here.
class GzipSource final : public Decompressor {
 public:
  explicit GzipSource(BufReader& in) : Decompressor(in, Compression::Gzip) {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP;
  }

  IoResult<size_t> read(char* dst, size_t n) override {
    if (done_) return size_t{0};
    if (n > UINT32_MAX) n = UINT32_MAX;
    for (;;) {
      if (member_ended_) {
        // Another member, or the end of the data.
        VARN_TRY_ASSIGN(const bool more, refill());
        if (!more) {
          done_ = true;
          return size_t{0};
        }
        if (next_[0] != 0x1f) return damaged("data after the end of the gzip stream");
        isal_inflate_reset(state_.get());
        state_->crc_flag = ISAL_GZIP;
        member_ended_ = false;
      }
      if (avail_ == 0) {
        VARN_TRY_ASSIGN(const bool more, refill());
        // isal_inflate may still hold output it decoded: let it flush.
        if (!more && state_->tmp_out_valid == 0) return truncated();
      }
      state_->next_in = const_cast<uint8_t*>(next_);
      state_->avail_in = static_cast<uint32_t>(avail_);
      state_->next_out = reinterpret_cast<uint8_t*>(dst);
      state_->avail_out = static_cast<uint32_t>(n);
      const int rc = isal_inflate(state_.get());
      // Bytes taken, or given back at a member's end (within the carry).
      next_ = state_->next_in;
      avail_ = state_->avail_in;
      const size_t produced = n - state_->avail_out;
      if (rc < 0) return damaged(reason(rc));
      if (state_->block_state == ISAL_BLOCK_FINISH) member_ended_ = true;
      if (produced > 0) return produced;
      if (!member_ended_ && avail_ == 0 && in_eof_) return truncated();
    }
  }

 private:
  static std::string_view reason(int rc) {
    switch (rc) {
      case ISAL_INVALID_BLOCK: return "invalid deflate block";
      case ISAL_INVALID_SYMBOL: return "invalid deflate symbol";
      case ISAL_INVALID_LOOKBACK: return "invalid back-reference distance";
      case ISAL_INVALID_WRAPPER: return "invalid gzip header";
      case ISAL_UNSUPPORTED_METHOD: return "unsupported compression method";
      case ISAL_INCORRECT_CHECKSUM: return "incorrect checksum (CRC-32 or length)";
      default: return "invalid data";
    }
  }

  std::unique_ptr<inflate_state> state_ = std::make_unique<inflate_state>();
  bool member_ended_ = false;
};

class Bzip2Source final : public Decompressor {
 public:
  explicit Bzip2Source(BufReader& in) : Decompressor(in, Compression::Bzip2) { start(); }
  ~Bzip2Source() override {
    if (started_) BZ2_bzDecompressEnd(&s_);
  }

  IoResult<size_t> read(char* dst, size_t n) override {
    if (done_) return size_t{0};
    if (n > UINT32_MAX) n = UINT32_MAX;
    for (;;) {
      if (!started_) return IoError::custom(IoError::Kind::OutOfMemory, "bzip2: out of memory");
      if (stream_ended_) {
        // pbzip2 and lbzip2 write several streams, one after another.
        VARN_TRY_ASSIGN(const bool more, refill());
        if (!more) {
          done_ = true;
          return size_t{0};
        }
        if (next_[0] != 'B') return damaged("data after the end of the bzip2 stream");
        BZ2_bzDecompressEnd(&s_);
        start();
        stream_ended_ = false;
        continue;
      }
      VARN_TRY(refill());
      s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(next_));
      s_.avail_in = static_cast<unsigned>(avail_);
      s_.next_out = dst;
      s_.avail_out = static_cast<unsigned>(n);
      const int rc = BZ2_bzDecompress(&s_);
      used(avail_ - s_.avail_in);
      const size_t produced = n - s_.avail_out;
      if (rc == BZ_STREAM_END) {
        stream_ended_ = true;
      } else if (rc != BZ_OK) {
        return damaged(rc == BZ_MEM_ERROR          ? "out of memory"
                       : rc == BZ_DATA_ERROR_MAGIC ? "not a bzip2 stream"
                                                   : "invalid data or checksum");
      }
      if (produced > 0) return produced;
      if (!stream_ended_ && avail_ == 0 && in_eof_) return truncated();
    }
  }

 private:
  void start() {
    std::memset(&s_, 0, sizeof s_);
    started_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
  }

  bz_stream s_;
  bool started_ = false;
  bool stream_ended_ = false;
};

// The most memory an xz stream may ask for (its dictionary): xz -9 takes
// 65 MB to decompress; a header asking for more than this is refused, not
// obeyed.
constexpr uint64_t kXzMemoryLimit = uint64_t{256} << 20;

class XzSource final : public Decompressor {
 public:
  explicit XzSource(BufReader& in) : Decompressor(in, Compression::Xz) {
    ok_ = lzma_stream_decoder(&s_, kXzMemoryLimit, LZMA_CONCATENATED) == LZMA_OK;
  }
  ~XzSource() override { lzma_end(&s_); }

  IoResult<size_t> read(char* dst, size_t n) override {
    if (done_) return size_t{0};
    if (!ok_) return IoError::custom(IoError::Kind::OutOfMemory, "xz: out of memory");
    for (;;) {
      VARN_TRY(refill());
      s_.next_in = next_;
      s_.avail_in = avail_;
      s_.next_out = reinterpret_cast<uint8_t*>(dst);
      s_.avail_out = n;
      const lzma_ret rc = lzma_code(&s_, in_eof_ ? LZMA_FINISH : LZMA_RUN);
      used(avail_ - s_.avail_in);
      const size_t produced = n - s_.avail_out;
      if (rc == LZMA_STREAM_END) {
        done_ = true;
        if (produced == 0) return size_t{0};
        return produced;
      }
      if (rc == LZMA_BUF_ERROR && in_eof_) return truncated();
      if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) return damaged(reason(rc));
      if (produced > 0) return produced;
    }
  }

 private:
  static std::string_view reason(lzma_ret rc) {
    switch (rc) {
      case LZMA_MEM_ERROR: return "out of memory";
      case LZMA_MEMLIMIT_ERROR: return "the stream asks for more memory than allowed (256 MB)";
      case LZMA_FORMAT_ERROR: return "not an xz stream (or data after its end)";
      case LZMA_OPTIONS_ERROR: return "unsupported options";
      case LZMA_DATA_ERROR: return "corrupt data or checksum";
      default: return "invalid data";
    }
  }

  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ok_ = false;
};

class ZstdSource final : public Decompressor {
 public:
  explicit ZstdSource(BufReader& in) : Decompressor(in, Compression::Zstd) {}
  ~ZstdSource() override { ZSTD_freeDStream(d_); }

  IoResult<size_t> read(char* dst, size_t n) override {
    if (done_) return size_t{0};
    if (!d_) return IoError::custom(IoError::Kind::OutOfMemory, "zstd: out of memory");
    for (;;) {
      VARN_TRY(refill());
      ZSTD_inBuffer in{next_, avail_, 0};
      ZSTD_outBuffer out{dst, n, 0};
      const size_t rc = ZSTD_decompressStream(d_, &out, &in);
      used(in.pos);
      if (ZSTD_isError(rc)) return damaged(ZSTD_getErrorName(rc));
      // 0: a frame is complete and all of it handed out. A call that took
      // and gave nothing (at the end of the input) says nothing of frames.
      if (in.pos > 0 || out.pos > 0) frame_open_ = rc != 0;
      if (out.pos > 0) return out.pos;
      if (avail_ == 0 && in_eof_) {
        if (frame_open_) return truncated();
        done_ = true;
        return size_t{0};
      }
    }
  }

 private:
  ZSTD_DStream* d_ = ZSTD_createDStream();
  bool frame_open_ = true;
};

}  // namespace

std::unique_ptr<ByteSource> decompressing_source(Compression c, BufReader& compressed) {
  switch (c) {
    case Compression::Gzip: return std::make_unique<GzipSource>(compressed);
    case Compression::Bzip2: return std::make_unique<Bzip2Source>(compressed);
    case Compression::Xz: return std::make_unique<XzSource>(compressed);
    case Compression::Zstd: break;
  }
  return std::make_unique<ZstdSource>(compressed);
}

}  // namespace varn
