#include "subword/ngrams.h"

#include "util/fault.h"
#include "util/utf8.h"

namespace varn {

NGrams::NGrams(std::string_view text, size_t min_n, size_t max_n)
    : text_(text), min_n_(min_n), max_n_(max_n) {
  if (min_n == 0) fault("The minimum n-gram length cannot be zero.");
  if (min_n > max_n)
    fault("The maximum length should be equal to or greater than the minimum length.");
  // Every byte that does not continue a multi-byte sequence starts a
  // character. The first byte always counts, so even malformed text gives
  // n-grams that cover it from its start.
  offsets_.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 0 || !is_utf8_continuation(static_cast<unsigned char>(text[i]))) {
      offsets_.push_back(i);
    }
  }
  current_ = offsets_.size() < max_n ? offsets_.size() : max_n;
}

size_t NGrams::count(size_t chars, size_t min_n, size_t max_n) {
  size_t total = 0;
  for (size_t left = chars; left >= min_n && left > 0; --left) {
    total += (left < max_n ? left : max_n) - min_n + 1;
  }
  return total;
}

}  // namespace varn
