// The input formats a conversion knows, and telling them apart from the
// first bytes of a file.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "compat/format.h"
#include "error/error.h"

namespace varn {

// Every format, in the order they are tried.
std::span<const InputFormat* const> input_formats();

// The format called `name`, or nullptr.
const InputFormat* find_input_format(std::string_view name);

// "fasttext (fastText binary model ...), floret (...), ...".
std::string describe_input_formats();

// The first format whose sniff accepts `head` (the first kSniffBytes of a
// file, or all of a shorter one), or, when none does, a read error whose
// cause lists the formats.
Result<const InputFormat*> detect_input_format(std::string_view head);

}  // namespace varn
