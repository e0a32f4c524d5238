/*
 * Sends one line to the progress callback and then returns a message as the result; neither path
 * is opened.
 */
#include "compat/fasttext/io/convert.h"

namespace varn {

std::optional<std::string> convert_fasttext_file(
    const std::string& input_path, const std::string& output_path,
    const std::function<void(std::string_view line)>& progress) {
  (void)input_path;
  (void)output_path;
  progress("Reading fasttext embeddings\n");
  return std::string("fastText conversion is not available yet");
}

}  // namespace varn
