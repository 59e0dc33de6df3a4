#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace norrel {
namespace {

// Newlines would run as lines of their own, and C1 controls are read as
// controls by terminals; valid UTF-8 text passes. Bytes outside valid UTF-8
// and the line and paragraph separators pass a name (they are no controls)
// but are escaped where the text is logged.
TEST(TextTest, ControlCharactersAndTheirEscapedForm) {
  struct {
    const char* name;
    std::string text;
    bool control;
    std::string logged;
  } cases[] = {
      {"Plain", "touch /tmp/a b", false, "touch /tmp/a b"},
      {"Newline", "touch a\ntouch b", true, "touch a\\ntouch b"},
      {"CarriageReturnTab", "a\r\tb", true, "a\\r\\tb"},
      {"Escape", "a\x1b[2Jb", true, "a\\x1b[2Jb"},
      {"Del", "a\x7f", true, "a\\x7f"},
      {"C1InUtf8",
       "a\xc2\x85"
       "b",
       true, "a\\xc2\\x85b"},
      {"C1LastInUtf8", "\xc2\x9f", true, "\\xc2\\x9f"},
      {"StrayC1Byte",
       "a\x9b"
       "b",
       true, "a\\x9bb"},
      {"OverlongNewline", "\xc0\x8a", true, "\\xc0\\x8a"},
      {"CutSequenceBeforeNewline", "\xe2\x82\n", true, "\\xe2\\x82\\n"},
      {"NoBreakSpaceUtf8", "caf\xc3\xa9 \xc2\xa0x", false, "caf\xc3\xa9 \xc2\xa0x"},
      {"ThreeAndFourBytes", "\xe2\x82\xac \xf0\x9f\x98\x80", false,
       "\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"Latin1Byte", "caf\xe9", false, "caf\\xe9"},
      {"Surrogate", "a\xed\xa0\x80", true, "a\\xed\\xa0\\x80"},
      {"BeyondUnicode", "\xf4\x90\x80\x80", true, "\\xf4\\x90\\x80\\x80"},
      {"LineSeparator",
       "a\xe2\x80\xa8"
       "b",
       false, "a\\xe2\\x80\\xa8b"},
      {"ParagraphSeparator", "\xe2\x80\xa9", false, "\\xe2\\x80\\xa9"},
      {"NeighboursOfTheSeparators", "\xe2\x80\xa7\xe2\x80\xaa", false, "\xe2\x80\xa7\xe2\x80\xaa"},
      {"Empty", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_control_char(c.text), c.control);
    char logged[256];
    escape_controls(c.text, logged, sizeof logged);
    EXPECT_EQ(std::string(logged), c.logged);
  }
}

}  // namespace
}  // namespace norrel
