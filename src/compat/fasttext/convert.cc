#include "compat/fasttext/convert.h"

#include <variant>

#include "compat/fasttext/import.h"
#include "io/file.h"
#include "io/reader.h"
#include "io/writer.h"

namespace varn {

std::optional<std::string> convert_fasttext_file(
    const std::string& input_path, const std::string& output_path,
    const std::function<void(std::string_view line)>& progress) {
  progress("Reading fasttext embeddings\n");
  auto opened_input = File::open_read(input_path);
  if (auto* err = std::get_if<IoError>(&opened_input)) return err->display();
  File input = std::move(std::get<File>(opened_input));
  BufReader reader(input.fd());
  auto embeddings = read_fasttext_private(reader, false);
  if (!embeddings.ok()) return embeddings.error().display();

  progress("Writing fasttext embeddings\n");
  // An existing longer file is cut to what is written, so no stale bytes of
  // an earlier file remain behind the new chunks.
  auto opened_output = File::open_write(output_path, /*truncate=*/true);
  if (auto* err = std::get_if<IoError>(&opened_output)) return err->display();
  File output = std::move(std::get<File>(opened_output));
  BufWriter writer(output.fd());
  Status written = embeddings.value().write_embeddings(writer);
  // On failure the writer still writes out its buffer when it goes away:
  // the partial file stays on disk.
  if (!written.ok()) return written.error().display();
  // Flushed before "Done", so that a failing final write is reported as the
  // failure it is instead of being lost when the writer closes.
  if (auto err = writer.flush()) {
    return Error::write_error("Cannot write embeddings file", *err).display();
  }
  progress("Done\n");
  return std::nullopt;
}

}  // namespace varn
