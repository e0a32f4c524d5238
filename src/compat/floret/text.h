// floret's .floret text export, the form spaCy's floret vectors take: the
// hashed rows only, read into a FloretSubwordVocab over them (no words of
// its own, so every word gets floret's vector).
//
//   bucket dims min_n max_n hash_count seed bow eow      (one header line)
//   0 v1 v2 ... v_dims                                    (bucket lines)
//   1 ...
//
// Lines are split and numbers read as every text reader reads them
// (compat/lines/text_line.h).
#pragma once

#include <string_view>

#include "compat/format.h"
#include "error/error.h"
#include "io/observer.h"
#include "io/reader.h"

namespace varn {

// Whether the first line of `head` is the header of a .floret export.
bool looks_like_floret_text(std::string_view head);

// Reads a .floret export from the start of `r`. Malformed lines are refused
// with their line number: a header that is not one, a row whose index is not
// its number or that does not hold `dims` numbers, a number out of range,
// fewer or more rows than the header's buckets.
Result<ImportedEmbeddings> read_floret_text(BufReader& r, const ConvertOptions& options,
                                            Observer* observer);

extern const InputFormat kFloretTextFormat;

}  // namespace varn
