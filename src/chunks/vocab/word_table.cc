/*
 * Stores a vocabulary's words and their hash map as one section of a file, and opens such a
 * section again by mapping its body. The writer builds a map, then emits header, padding, slots,
 * end offsets and word bytes in that order. The reader checks the header counts against each other
 * and against the bytes left, and only then maps the body. The WordTable it returns finds its
 * three arrays from those counts alone, so writer, reader and constructor must agree on their
 * order and sizes.
 */
#include "chunks/vocab/word_table.h"

#include <cstring>

#include "io/coding.h"

namespace varn {

namespace {

// The fixed fields after the magic: 2 u32 and 7 u64.
constexpr uint64_t kHeaderBytes = 8 + 2 * 4 + 7 * 8;
constexpr uint64_t kBodyAlign = 32;  // a slot's alignment

// Rounds up to the next multiple of 32: a section starting at 100 has its header end at 172, so
// its body starts at 192 after 20 bytes of padding.
uint64_t align_body(uint64_t pos) { return (pos + kBodyAlign - 1) & ~(kBodyAlign - 1); }

}  // namespace

WordTable::WordTable(std::shared_ptr<const Mapping> mapping, uint64_t words, uint64_t word_bytes,
                     uint64_t slots, uint64_t max_probe, WordMap::HashKey key,
                     uint64_t section_bytes)
    : mapping_(std::move(mapping)),
      words_(words),
      word_bytes_(word_bytes),
      slots_(slots),
      max_probe_(max_probe),
      key_(key),
      section_bytes_(section_bytes) {
  // The counts are not checked here; read_word_table_section has matched them to the body length.
  // With 8 slots and 3 words the ends start at byte 256 and the words at 280. The 32-byte slots
  // come first and the bytes last, which keeps the u64 ends aligned.
  const uint8_t* base = mapping_->data();
  slot_data_ = base;
  ends_ = reinterpret_cast<const uint64_t*>(base + slots * WordMap::kSlotBytes);
  bytes_ = reinterpret_cast<const char*>(base + slots * WordMap::kSlotBytes + words * 8);
}

WordList WordTable::word_list() const {
  return WordList::view(bytes_, ends_, static_cast<size_t>(words_), mapping_);
}

std::optional<WordMap> WordTable::word_map(const WordList& words, std::string* why) const {
  return WordMap::view(slot_data_, slots_, key_, max_probe_, words, mapping_, why);
}

WordTableLookup read_word_table_section(BufReader& r) {
  WordTableLookup out;
  const uint64_t start = r.position();
  char magic[8];
  // Until the magic has matched, a return with an empty problem means that there is no table here;
  // after it, every failure gives a reason.
  if (r.remaining() < sizeof magic || !r.read_exact(magic, sizeof magic).ok()) return out;
  if (std::memcmp(magic, kWordTableMagic, sizeof magic) != 0) return out;  // other bytes
  auto refuse = [&](std::string why) {
    out.problem = std::move(why);
    return std::move(out);
  };
  if (r.remaining() < kHeaderBytes - 8) return refuse("the word table is truncated");
  uint32_t u32s[2];
  uint64_t u64s[7];
  if (!r.read_exact(u32s, sizeof u32s).ok() || !r.read_exact(u64s, sizeof u64s).ok()) {
    return refuse("the word table cannot be read");
  }
  const auto [version, zero] = u32s;
  const auto [words, word_bytes, slots, max_probe, k0, k1, body] = u64s;
  if (version != kWordTableVersion) {
    return refuse("the word table is of version " + std::to_string(version) +
                  ", this reader knows " + std::to_string(kWordTableVersion));
  }
  // Each product and sum is checked for overflow, so that huge counts cannot wrap round to a
  // plausible body length. With 8 slots, 3 words and 12 word bytes the body must be exactly 256 +
  // 24 + 12 = 292.
  uint64_t slot_bytes, end_bytes, expected;
  if (words >= 0xFFFFFFFFu || !checked_mul(slots, WordMap::kSlotBytes, slot_bytes) ||
      !checked_mul(words, 8, end_bytes) ||
      __builtin_add_overflow(slot_bytes, end_bytes, &expected) ||
      __builtin_add_overflow(expected, word_bytes, &expected) || expected != body) {
    return refuse("the word table is damaged: its body length does not match its counts");
  }
  // More slots than words leaves at least one empty, which is what ends a probe for an absent
  // word.
  if (words > 0 && (slots <= words || max_probe > WordMap::kMaxProbe || max_probe > slots)) {
    return refuse("the word table is damaged: " + std::to_string(slots) + " slots for " +
                  std::to_string(words) + " words, probes of up to " + std::to_string(max_probe));
  }
  const uint64_t body_start = align_body(start + kHeaderBytes);
  const uint64_t pad = body_start - (start + kHeaderBytes);
  // The padding is tested first so that the subtraction cannot wrap, and body is compared without
  // being added to anything.
  if (r.remaining() < pad || body > r.remaining() - pad) {
    return refuse("the word table is truncated");
  }
  // A mapping of zero length is an error for mmap, so an empty table gets a default Mapping.
  if (body == 0) {
    out.table.emplace(std::make_shared<const Mapping>(), 0, 0, 0, 0, WordMap::HashKey{k0, k1},
                      body_start - start);
    return out;
  }
  // The body is mapped through the descriptor, not read, so the reader stays just after the
  // header; section_bytes tells how far the section reaches.
  auto mapped = Mapping::map(r.fd(), body_start, body);
  if (!mapped.ok()) return refuse("the word table cannot be mapped: " + mapped.error().display());
  out.table.emplace(std::make_shared<const Mapping>(std::move(mapped).value()), words, word_bytes,
                    slots, max_probe, WordMap::HashKey{k0, k1}, body_start + body - start);
  return out;
}

Status write_word_table_section(BufWriter& w, const WordList& words) {
  VARN_TRY_ASSIGN(uint64_t start, writer_position(w, "Cannot get word table position"));
  // A key whose probes fit the bound a reader takes: the first drawn, all
  // but certainly (runs of full slots that long have odds below 1e-100).
  WordMap map(words, WordMap::draw_key());
  uint64_t longest = map.longest_probe();
  // Up to eight more keys are tried, and giving up comes before the first byte of the section is
  // written.
  for (int attempt = 0; longest > WordMap::kMaxProbe && attempt < 8; ++attempt) {
    map = WordMap(words, WordMap::draw_key());
    longest = map.longest_probe();
  }
  if (longest > WordMap::kMaxProbe) {
    return Error::format("Cannot write word table: its probes are longer than " +
                         std::to_string(WordMap::kMaxProbe) + " slots");
  }
  const uint64_t n = words.size(), bytes = words.bytes(), slots = map.capacity();
  const uint64_t body = slots * WordMap::kSlotBytes + n * 8 + bytes;
  VARN_TRY(
      write_bytes(w, kWordTableMagic, sizeof kWordTableMagic, "Cannot write word table magic"));
  const uint32_t u32s[2] = {kWordTableVersion, 0};
  const WordMap::HashKey key = map.key();
  const uint64_t u64s[7] = {n, bytes, slots, longest, key.k0, key.k1, body};
  VARN_TRY(write_bytes(w, u32s, sizeof u32s, "Cannot write word table header"));
  VARN_TRY(write_bytes(w, u64s, sizeof u64s, "Cannot write word table header"));
  static constexpr char zeros[kBodyAlign] = {};
  // The padding depends on where the section starts and is at most 31 bytes, so the 32 zeros
  // suffice.
  VARN_TRY(write_bytes(w, zeros, align_body(start + kHeaderBytes) - (start + kHeaderBytes),
                       "Cannot write padding"));
  VARN_TRY(write_bytes(w, map.slot_data(), static_cast<size_t>(slots * WordMap::kSlotBytes),
                       "Cannot write word table slots"));
  VARN_TRY(
      write_bytes(w, words.ends(), static_cast<size_t>(n * 8), "Cannot write word table ends"));
  VARN_TRY(
      write_bytes(w, words.data(), static_cast<size_t>(bytes), "Cannot write word table words"));
  return Status::success();
}

}  // namespace varn
