// The whole conversion of a fastText model file into an embeddings file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varn {

// Prints "Reading fasttext embeddings", reads the model at `input_path`,
// prints "Writing fasttext embeddings", writes the embeddings file at
// `output_path` and prints "Done", each line through `progress`. Returns
// nothing on success, else the message of the failure (an I/O error's display
// text or an Error's display text). Internal faults propagate as exceptions.
std::optional<std::string> convert_fasttext_file(
    const std::string& input_path, const std::string& output_path,
    const std::function<void(std::string_view line)>& progress);

}  // namespace varn
