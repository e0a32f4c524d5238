/*
 * Reads the configuration as consecutive little-endian values, twelve of 4 bytes and a final
 * double, 56 bytes in all, and turns it into metadata. The reading is split after max_n, 44 bytes
 * in, so that a model with other fields from there on can share the first part. Nothing marks the
 * fields in the file, so the order of the reads is the format itself.
 */
#include "compat/fasttext/config.h"

#include <string>

#include "io/coding.h"

namespace varn {

// Codes that passed read_loss have a case here; "Unknown" is left for a value cast to Loss without
// that check.
std::string_view loss_name(Loss loss) {
  switch (loss) {
    case Loss::HierarchicalSoftmax: return "HierarchicalSoftmax";
    case Loss::NegativeSampling: return "NegativeSampling";
    case Loss::Softmax: return "Softmax";
  }
  return "Unknown";
}

std::string_view model_name(Model model) {
  switch (model) {
    case Model::Cbow: return "Cbow";
    case Model::SkipGram: return "SkipGram";
    case Model::Supervised: return "Supervised";
  }
  return "Unknown";
}

Result<Loss> read_loss(BufReader& r) {
  VARN_TRY_ASSIGN(uint32_t code, read_le<uint32_t>(r, "Cannot read loss type"));
  // The range is checked before the cast, which would accept any number. A stored -1 arrives as
  // 4294967295 and is refused like 0 or 4. A new enumerator needs this bound moved too.
  if (code < 1 || code > 3) return Error::format("Unknown loss: " + std::to_string(code));
  return static_cast<Loss>(code);
}

Result<Model> read_model(BufReader& r) {
  VARN_TRY_ASSIGN(uint32_t code, read_le<uint32_t>(r, "Cannot read model type"));
  if (code < 1 || code > 3) return Error::format("Unknown model: " + std::to_string(code));
  return static_cast<Model>(code);
}

// On failure the fields read so far stay set in `c` and the others keep what they held, so `c` is
// usable only after success.
Status read_config_through_max_n(BufReader& r, Config& c) {
  VARN_TRY_ASSIGN(c.dims, read_le<uint32_t>(r, "Cannot read number of dimensions"));
  VARN_TRY_ASSIGN(c.window_size, read_le<uint32_t>(r, "Cannot read window size"));
  VARN_TRY_ASSIGN(c.epoch, read_le<uint32_t>(r, "Cannot read number of epochs"));
  VARN_TRY_ASSIGN(c.min_count, read_le<uint32_t>(r, "Cannot read minimum count"));
  VARN_TRY_ASSIGN(c.neg, read_le<uint32_t>(r, "Cannot read negative samples"));
  VARN_TRY_ASSIGN(c.word_ngrams, read_le<uint32_t>(r, "Cannot read word n-gram length"));
  VARN_TRY_ASSIGN(c.loss, read_loss(r));
  VARN_TRY_ASSIGN(c.model, read_model(r));
  VARN_TRY_ASSIGN(c.bucket, read_le<uint32_t>(r, "Cannot read number of buckets"));
  VARN_TRY_ASSIGN(c.min_n, read_le<uint32_t>(r, "Cannot read minimum subword length"));
  VARN_TRY_ASSIGN(c.max_n, read_le<uint32_t>(r, "Cannot read maximum subword length"));
  return Status::success();
}

// Expects the reader exactly at lr_update_rate; fields that a model stores in between must be
// consumed first.
Status read_config_tail(BufReader& r, Config& c) {
  VARN_TRY_ASSIGN(c.lr_update_rate, read_le<uint32_t>(r, "Cannot read LR update rate"));
  VARN_TRY_ASSIGN(c.sampling_threshold, read_le<double>(r, "Cannot read sampling threshold"));
  return Status::success();
}

Result<Config> read_config(BufReader& r) {
  // Starts uninitialized; the two reads below fill every field, and a failure in either returns
  // before `c` can be seen.
  Config c;
  VARN_TRY(read_config_through_max_n(r, c));
  VARN_TRY(read_config_tail(r, c));
  return c;
}

Metadata config_metadata(const Config& c) {
  // Keys in field order; the table keeps them sorted when it is written.
  toml::table t;
  // TOML integers are signed 64-bit, so each u32 fits and stays positive: a count stored as -1
  // appears as 4294967295.
  t.insert("dims", static_cast<int64_t>(c.dims));
  t.insert("window_size", static_cast<int64_t>(c.window_size));
  t.insert("epoch", static_cast<int64_t>(c.epoch));
  t.insert("min_count", static_cast<int64_t>(c.min_count));
  t.insert("neg", static_cast<int64_t>(c.neg));
  t.insert("word_ngrams", static_cast<int64_t>(c.word_ngrams));
  t.insert("loss", std::string(loss_name(c.loss)));
  t.insert("model", std::string(model_name(c.model)));
  t.insert("bucket", static_cast<int64_t>(c.bucket));
  t.insert("min_n", static_cast<int64_t>(c.min_n));
  t.insert("max_n", static_cast<int64_t>(c.max_n));
  t.insert("lr_update_rate", static_cast<int64_t>(c.lr_update_rate));
  // Inserted as a double, so it stays a TOML float even when its value is whole.
  t.insert("sampling_threshold", c.sampling_threshold);
  return Metadata(std::move(t));
}

}  // namespace varn
