// The training configuration stored at the start of a fastText model, and its
// form as embeddings metadata.
#pragma once

#include <cstdint>
#include <string_view>

#include "chunks/metadata/metadata.h"
#include "error/error.h"
#include "io/reader.h"

namespace varn {

// Training loss; the values are the codes of the model file.
enum class Loss : uint32_t {
  HierarchicalSoftmax = 1,
  NegativeSampling = 2,
  Softmax = 3,
};

// Training architecture; the values are the codes of the model file.
enum class Model : uint32_t {
  Cbow = 1,
  SkipGram = 2,
  Supervised = 3,
};

std::string_view loss_name(Loss loss);
std::string_view model_name(Model model);

// The fields in file order. The 32-bit fields are unsigned: a value fastText
// stored as a negative number is kept as its two's-complement value.
struct Config {
  uint32_t dims;
  uint32_t window_size;
  uint32_t epoch;
  uint32_t min_count;
  uint32_t neg;
  uint32_t word_ngrams;
  Loss loss;
  Model model;
  uint32_t bucket;
  uint32_t min_n;
  uint32_t max_n;
  uint32_t lr_update_rate;
  double sampling_threshold;
};

// u32 code; "Unknown loss: <code>" for anything but 1 to 3.
Result<Loss> read_loss(BufReader& r);
// u32 code; "Unknown model: <code>" for anything but 1 to 3.
Result<Model> read_model(BufReader& r);
// The thirteen fields, each with its own read error.
Result<Config> read_config(BufReader& r);
// The first eleven, dims to max_n, which floret's models have too before
// fields of their own; read into `c`.
Status read_config_through_max_n(BufReader& r, Config& c);
// The last two, lr_update_rate and sampling_threshold.
Status read_config_tail(BufReader& r, Config& c);

// The configuration as a TOML table of 13 keys: integers for the counts,
// variant names for loss and model, a float for the sampling threshold.
Metadata config_metadata(const Config& config);

}  // namespace varn
