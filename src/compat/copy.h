// Files written whole from Python's side (a pipeline's copy of an
// embeddings file, its small settings file), through the same atomic output
// path as every other file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "compat/format.h"
#include "io/observer.h"

namespace varn {

// Copies the file at `input_path` to `output_path` byte for byte. Input and
// output that are one file are refused before anything is written; on any
// failure or stop (asked as the bytes go) the output is left as it was.
std::optional<ConvertFailure> copy_file(const std::string& input_path,
                                        const std::string& output_path, Observer* observer);

// Writes `data` as the whole file at `output_path`.
std::optional<ConvertFailure> write_whole_file(const std::string& output_path,
                                               std::string_view data);

}  // namespace varn
