// Opening an embeddings file by path and loading it with its matrix mapped.
#pragma once

#include <string>
#include <variant>

#include "embeddings/mmap/mmap_embeddings.h"
#include "error/error.h"
#include "error/io_error.h"

namespace varn {

// The loaded container; the IoError of a file that cannot be opened or is
// not a regular file (File::open_regular); or the Error of a file that is not
// a loadable embeddings file (with RowCheck::kOnLoad, including one whose
// vocabulary addresses more rows than its matrix has or whose norms are not
// one per word; see mmap_embeddings). The descriptor is closed before
// returning, whatever the outcome; the mapping stays valid.
Result<LoadedEmbeddings, FileError> load_embeddings_file(const std::string& path, RowCheck rows);

}  // namespace varn
