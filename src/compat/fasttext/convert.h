// The conversion of fastText model files into embeddings files: the one
// build_model makes (current models with subwords), and the "fasttext"
// input format of compat/convert.h, which also takes older models, models
// without subwords and, when asked, classifiers (compat/fasttext/family.h).
#pragma once

#include <optional>
#include <string>

#include "compat/fasttext/import.h"
#include "compat/format.h"
#include "io/observer.h"

namespace varn {

// Reads the fastText model at `input_path` and writes it as an embeddings
// file at `output_path`, telling `observer` (may be nullptr) the stages
// "Reading fasttext embeddings", "Writing fasttext embeddings" and "Done"
// (each line ending in a newline; "Done" once the output is on disk, before
// it is put in place) and asking it as it goes whether to go on.
//
// The input may be a regular file, which is mapped and converted as the
// output is written (compat/fasttext/mapped.h), or a FIFO (waited for),
// which is read into memory whole (import.h); both give the same bytes. It
// must not be the output file, through whatever path. A regular file that
// shrinks while it is converted is an Input failure. The output is written through
// write_file_atomically (io/atomic_output.h): on any failure or stop it is
// left as it was. Internal faults propagate as exceptions (a model without
// subwords, a word listed twice).
std::optional<ConvertFailure> convert_fasttext_file(const std::string& input_path,
                                                    const std::string& output_path,
                                                    Observer* observer);

// The "fasttext" format: current and older models, with or without
// subwords, classifiers when asked for. A current model with subwords in a
// regular file is converted from a mapping of it, to the bytes
// convert_fasttext_file writes but for the vector of "</s>", which gets its
// own row alone, as fastText gives it (convert_policy); read as a stream (a
// pipe, a compressed file), it is converted in one pass to the same bytes,
// its matrix copied into the output as it arrives and mapped from there
// (MappedFastText::streamed); anything else is read into memory.
extern const InputFormat kFastTextFormat;

}  // namespace varn
