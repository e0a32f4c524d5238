// The input formats a conversion knows, and telling them apart from the
// first bytes of a file.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "compat/format.h"
#include "error/error.h"
#include "error/io_error.h"
#include "io/reader.h"

namespace varn {

// Every format, in the order they are tried.
std::span<const InputFormat* const> input_formats();

// The format called `name`, or nullptr.
const InputFormat* find_input_format(std::string_view name);

// "fasttext (fastText binary model ...), floret (...), ...".
std::string describe_input_formats();

// The first bytes of the input for the sniffs, not consumed: kSniffBytes
// (or all of a shorter input), and more, up to kMaxSniffBytes and the
// reader's capacity, until the first two lines are whole, so that a long
// first word does not hide what a file of text vectors is.
IoResult<std::string_view> peek_head(BufReader& r);

// The first format whose sniff accepts `head` (peek_head's bytes, or at
// least the first kSniffBytes of a file, or all of a shorter one). When none
// does: word2vec-text if the first line is a header "N D" and the second a
// word and (mostly) numbers, so that its reader names the line that is not
// what the header announces; else a read error whose cause lists the
// formats.
Result<const InputFormat*> detect_input_format(std::string_view head);

// Checks that `head` (as for detect_input_format) may be read as `format`,
// which was named rather than told, as detection would have it (for the
// formats `checked_when_named`: the word vectors): when its sniff says no
// but detection tells another format, a Format error names that format.
// Content detection cannot tell is left to the named format's reader
// ("--format" settles a file that fits none).
Status check_named_format(const InputFormat& format, std::string_view head);

}  // namespace varn
