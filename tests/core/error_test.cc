/*
 * Pins the exact wording errors produce in their two renderings, so a changed character in either
 * fails here. The display form is a short message that can drop details, while the debug form
 * names the variant and nests its fields and any wrapped error. The cases build errors through the
 * factory functions and compare whole strings.
 */
#include <gtest/gtest.h>

#include "error/error.h"

namespace varn {
namespace {

TEST(Error, DisplayTexts) {
  // Shared by the read and write cases below; its own text must not show up in either display
  // string.
  IoError eof = IoError::unexpected_eof();
  struct Case {
    Error error;
    std::string display;
  };
  std::vector<Case> cases;
  // Display yields just the outer context, so "inner" is absent; debug keeps both, as DebugForms
  // checks.
  cases.push_back({Error::context(Error::format("inner"), "Cannot read begin of word marker"),
                   "Cannot read begin of word marker"});
  cases.push_back({Error::format("Unknown lexiweave version: 1"),
                   "Invalid file format Unknown lexiweave version: 1"});
  cases.push_back({Error::ngram_conversion("bad ngram"), "bad ngram"});
  // The shape detail passed in is replaced by a fixed sentence here.
  cases.push_back(
      {Error::matrix_shape("incompatible shape"), "Cannot construct matrix with the given shape"});
  cases.push_back({Error::read_error("Cannot read magic", eof), "Cannot read magic"});
  cases.push_back({Error::unknown_chunk_identifier(10), "Unknown chunk identifier 10"});
  cases.push_back({Error::overflow(), "Data cannot be represented using native word size"});
  cases.push_back({Error::conversion("u64", "usize"), "Can't convert u64 to usize"});
  cases.push_back({Error::quantization("k-means failed"), "Cannot quantize embeddings"});
  cases.push_back({Error::write_error("Cannot write magic", eof), "Cannot write magic"});
  // EXPECT_EQ does not stop the loop, so one run reports every mismatching case.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(Error, DebugForms) {
  EXPECT_EQ(Error::format("Unknown lexiweave version: 3").debug(),
            "Format(\"Unknown lexiweave version: 3\")");
  EXPECT_EQ(Error::unknown_chunk_identifier(12).debug(), "UnknownChunkIdentifier(12)");
  EXPECT_EQ(Error::overflow().debug(), "Overflow");
  EXPECT_EQ(Error::read_error("Cannot read magic", IoError::unexpected_eof()).debug(),
            "Read { desc: \"Cannot read magic\", error: Custom { kind: UnexpectedEof, error: "
            "\"failed to fill whole buffer\" } }");
  // An errno-based error renders as Os with its code, unlike the Custom form of unexpected_eof
  // above.
  EXPECT_EQ(Error::write_error("Cannot write magic", IoError::from_errno(28)).debug(),
            "Write { desc: \"Cannot write magic\", error: Os { code: 28, kind: Other, message: "
            "\"No space left on device\" } }");
  EXPECT_EQ(Error::conversion("a", "b").debug(), "Conversion { from: \"a\", to: \"b\" }");
  EXPECT_EQ(Error::context(Error::format("x"), "ctx").debug(),
            "Context { context: \"ctx\", error: Format(\"x\") }");
  // Quotes, backslashes and control characters are escaped.
  EXPECT_EQ(Error::format("a\"b\\c\nd\x01").debug(), "Format(\"a\\\"b\\\\c\\nd\\u{1}\")");
}

TEST(IoError, DisplayOfOsErrors) {
  EXPECT_EQ(IoError::from_errno(2).display(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_errno(2).debug(),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

}  // namespace
}  // namespace varn
