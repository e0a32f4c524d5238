// Word maps over slots kept elsewhere (a file's word table): a copy of a
// map's slots answers as the map does, and damaged slots are refused, never
// probed without end or read past.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/word_list.h"

namespace varn {
namespace {

const std::string k24(24, 'x');

WordList list_of(const std::vector<std::string>& words) {
  WordList list;
  for (const auto& w : words) list.push_back(w);
  return list;
}

std::vector<std::string> some_words(size_t n) {
  std::vector<std::string> words;
  for (size_t i = 0; i < n; ++i) {
    words.push_back(i % 5 == 0 ? k24 + "long" + std::to_string(i) : "w" + std::to_string(i * 31));
  }
  return words;
}

// The slots of a map copied into memory of their own (32-byte aligned), as
// a mapping of a file holds them; the fields of one slot at their offsets.
struct Slots {
  explicit Slots(const WordMap& map)
      : count(map.capacity()),
        bytes(new uint64_t[count * 4 + 4]),
        key(map.key()),
        max_probe(map.longest_probe()) {
    auto addr = reinterpret_cast<uintptr_t>(bytes.get());
    base = reinterpret_cast<uint8_t*>((addr + 31) & ~uintptr_t{31});
    std::memcpy(base, map.slot_data(), count * WordMap::kSlotBytes);
  }
  uint8_t* slot(uint64_t i) const { return base + i * WordMap::kSlotBytes; }
  uint32_t row_plus_one(uint64_t i) const {
    uint32_t v;
    std::memcpy(&v, slot(i), 4);
    return v;
  }
  void set_u32(uint64_t i, size_t at, uint32_t v) { std::memcpy(slot(i) + at, &v, 4); }
  void set_u64(uint64_t i, size_t at, uint64_t v) { std::memcpy(slot(i) + at, &v, 8); }
  std::optional<uint64_t> first(bool full) const {
    for (uint64_t i = 0; i < count; ++i) {
      if ((row_plus_one(i) != 0) == full) return i;
    }
    return std::nullopt;
  }

  uint64_t count;
  std::unique_ptr<uint64_t[]> bytes;
  uint8_t* base = nullptr;
  WordMap::HashKey key;
  uint64_t max_probe;
};

std::optional<WordMap> view_of(const Slots& s, const WordList& list, std::string* why,
                               uint64_t max_probe, WordMap::HashKey key, const void* at = nullptr,
                               uint64_t capacity = 0) {
  return WordMap::view(at ? at : s.base, capacity ? capacity : s.count, key, max_probe, list,
                       nullptr, why);
}

TEST(WordMapView, AnswersAsTheMapItWasCopiedFrom) {
  const std::vector<std::string> words = some_words(2000);
  const WordList list = list_of(words);
  const WordMap built(list, WordMap::draw_key());
  Slots slots(built);
  // The list a view reads: its bytes and ends elsewhere too.
  const WordList mapped = WordList::view(list.data(), list.ends(), list.size(), nullptr);
  std::string why;
  std::optional<WordMap> view = view_of(slots, mapped, &why, slots.max_probe, slots.key);
  ASSERT_TRUE(view) << why;
  EXPECT_TRUE(view->is_view() && mapped.is_view());
  const WordMap copy = *view;
  WordMap moved = std::move(*view);
  EXPECT_EQ(copy.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    ASSERT_EQ(mapped[i], words[i]);
    ASSERT_EQ(copy.find(mapped, words[i]), i);
    ASSERT_EQ(moved.find(mapped, words[i]), i);
  }
  for (const std::string& absent : std::vector<std::string>{"w1", "", k24 + "long1", k24}) {
    EXPECT_EQ(copy.find(mapped, absent), std::nullopt) << absent;
  }
}

TEST(WordMapView, DamagedSlotsAreRefused) {
  const std::vector<std::string> words = some_words(500);
  const WordList list = list_of(words);
  const WordMap built(list, WordMap::draw_key());
  const uint64_t n = words.size();

  struct Case {
    const char* name;
    std::function<void(Slots&, uint64_t& max_probe, WordMap::HashKey& key, uint64_t& capacity,
                       size_t& shift)>
        damage;
    const char* said;
  };
  const Case cases[] = {
      {"position past the words",
       [&](Slots& s, uint64_t&, WordMap::HashKey&, uint64_t&, size_t&) {
         s.set_u32(*s.first(true), 0, static_cast<uint32_t>(n + 1));
       },
       "holds position"},
      {"long text outside the words",
       [&](Slots& s, uint64_t&, WordMap::HashKey&, uint64_t&, size_t&) {
         for (uint64_t i = 0; i < s.count; ++i) {
           uint32_t check;
           std::memcpy(&check, s.slot(i) + 4, 4);
           if (s.row_plus_one(i) && (check & 0xFF) > WordMap::kInlineBytes) {
             s.set_u64(i, 8, list.bytes() - 3);
             return;
           }
         }
       },
       "points outside"},
      {"an entry more than the words",
       [&](Slots& s, uint64_t&, WordMap::HashKey&, uint64_t&, size_t&) {
         std::memcpy(s.slot(*s.first(false)), s.slot(*s.first(true)), WordMap::kSlotBytes);
       },
       "entries"},
      {"every slot full, probes up to the whole table",
       [&](Slots& s, uint64_t& max_probe, WordMap::HashKey&, uint64_t&, size_t&) {
         const uint64_t full = *s.first(true);
         while (auto empty = s.first(false)) {
           std::memcpy(s.slot(*empty), s.slot(full), WordMap::kSlotBytes);
         }
         max_probe = s.count - 1;
       },
       "entries"},
      {"probe bound too short",
       [&](Slots& s, uint64_t& max_probe, WordMap::HashKey&, uint64_t&, size_t&) {
         ASSERT_GT(s.max_probe, 1u);
         max_probe = s.max_probe - 1;
       },
       "more than the"},
      {"another key",
       [&](Slots&, uint64_t&, WordMap::HashKey& key, uint64_t&, size_t&) { key.k0 ^= 0x10; },
       "not found"},
      {"probe bound past the most a reader takes",
       [&](Slots&, uint64_t& max_probe, WordMap::HashKey&, uint64_t&, size_t&) {
         max_probe = WordMap::kMaxProbe + 1;
       },
       "exceeds"},
      {"no more slots than words",
       [&](Slots&, uint64_t&, WordMap::HashKey&, uint64_t& capacity, size_t&) { capacity = n; },
       "no empty slot"},
      {"slots not aligned",
       [&](Slots&, uint64_t&, WordMap::HashKey&, uint64_t&, size_t& shift) { shift = 8; },
       "aligned"},
  };
  for (const Case& c : cases) {
    Slots slots(built);
    uint64_t max_probe = slots.max_probe, capacity = slots.count;
    WordMap::HashKey key = slots.key;
    size_t shift = 0;
    c.damage(slots, max_probe, key, capacity, shift);
    std::string why;
    EXPECT_FALSE(view_of(slots, list, &why, max_probe, key, slots.base + shift, capacity))
        << c.name;
    EXPECT_NE(why.find(c.said), std::string::npos) << c.name << ": " << why;
  }
}

TEST(WordMapView, RunsAcrossThePiecesCheckedApartAreMeasuredWhole) {
  // A table large enough to be checked in several pieces (and by several
  // threads), with a run of full slots made across the boundary of two of
  // them (65,536 slots each) by moving entries there from the table's end.
  const std::vector<std::string> words = some_words(150000);
  const WordList list = list_of(words);
  const WordMap built(list, WordMap::draw_key());
  Slots slots(built);
  ASSERT_GT(slots.count, uint64_t{3} << 16);
  const uint64_t boundary = uint64_t{1} << 16;
  uint64_t from = slots.count;
  for (uint64_t i = boundary - 40; i < boundary + 40; ++i) {
    if (slots.row_plus_one(i) != 0) continue;
    do --from;
    while (slots.row_plus_one(from) == 0);
    std::memcpy(slots.slot(i), slots.slot(from), WordMap::kSlotBytes);
    std::memset(slots.slot(from), 0, WordMap::kSlotBytes);
  }
  // The longest run of full slots, measured here whole (with the wrap).
  uint64_t longest = 0, run = 0, leading = 0;
  bool seen_empty = false;
  for (uint64_t i = 0; i < slots.count; ++i) {
    if (slots.row_plus_one(i) != 0) {
      ++run;
      continue;
    }
    if (!seen_empty) leading = run;
    seen_empty = true;
    longest = std::max(longest, run);
    run = 0;
  }
  longest = std::max(longest, run + leading);
  ASSERT_GE(longest, 80u);
  std::string why;
  // A probe reads the run and the empty slot after it: a bound of the run
  // alone is short by one.
  EXPECT_FALSE(view_of(slots, list, &why, longest, slots.key));
  EXPECT_NE(why.find("more than the"), std::string::npos) << why;
  // With the bound met, the moved entries are what is refused.
  EXPECT_FALSE(view_of(slots, list, &why, longest + 1, slots.key));
  EXPECT_NE(why.find("not found"), std::string::npos) << why;
}

TEST(WordMapView, ALargeTableCheckedInPiecesAnswersAsTheMap) {
  const std::vector<std::string> words = some_words(150000);
  const WordList list = list_of(words);
  const WordMap built(list, WordMap::draw_key());
  Slots slots(built);
  std::string why;
  std::optional<WordMap> view = view_of(slots, list, &why, slots.max_probe, slots.key);
  ASSERT_TRUE(view) << why;
  for (size_t i = 0; i < words.size(); i += 7) ASSERT_EQ(view->find(list, words[i]), i);
  // A damaged slot in the last piece is found there too, and named.
  const uint64_t last = slots.count - 1;
  uint64_t i = last;
  while (slots.row_plus_one(i) == 0) --i;
  slots.set_u32(i, 0, static_cast<uint32_t>(words.size() + 1));
  EXPECT_FALSE(view_of(slots, list, &why, slots.max_probe, slots.key));
  EXPECT_NE(why.find("slot " + std::to_string(i) + " holds position"), std::string::npos) << why;
}

TEST(WordMapView, RepeatedWordsGiveNoMap) {
  // The map of a list with a word twice holds fewer entries than words: a
  // view over it is refused, so a reader builds the map and refuses the
  // list as it would without a table.
  const WordList list = list_of({"a", "b", k24 + "long", "a"});
  const WordMap built(list, WordMap::draw_key());
  Slots slots(built);
  std::string why;
  EXPECT_FALSE(view_of(slots, list, &why, slots.max_probe, slots.key));
  EXPECT_NE(why.find("entries"), std::string::npos) << why;
}

TEST(WordMap, TheLongestProbeIsTheLongestRunOfFullSlots) {
  // With no hash bits every word has the same home slot, the first: the
  // words fill the first slots, and a probe from there reads them all and
  // the empty slot after them.
  const std::vector<std::string> words = some_words(50);
  const WordList list = list_of(words);
  EXPECT_EQ(WordMap(list, 0).longest_probe(), words.size() + 1);
  // Spread over the table, runs are short.
  const WordMap spread(list);
  EXPECT_LT(spread.longest_probe(), words.size());
  EXPECT_GE(spread.longest_probe(), 2u);
}

}  // namespace
}  // namespace varn
