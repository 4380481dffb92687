#include "xterm/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace xterm {
namespace {

bool Valid(std::string_view text) {
  return IsValidUtf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Every length around the eight-byte steps, with the first byte past ASCII
// at every place, before, on and after a step.
TEST(Utf8, AsciiPrefixEndsAtTheFirstByteAbove7F) {
  for (std::size_t size = 0; size <= 20; ++size) {
    const std::string ascii(size, 'a');
    EXPECT_EQ(AsciiPrefixSize(ascii), size);
    for (std::size_t at = 0; at < size; ++at) {
      for (const char high : {'\x80', '\xC3', '\xFF'}) {
        std::string text = ascii;
        text[at] = high;
        EXPECT_EQ(AsciiPrefixSize(text), at) << "size " << size << ", at " << at;
      }
    }
  }
  EXPECT_EQ(AsciiPrefixSize(std::string_view("\0\x7F" "abc", 5)), 5u);
}

// A character, a stray continuation byte or a cut-off start at every place
// of an ASCII run is found wherever the run's eight-byte steps fall.
TEST(Utf8, ValidityDoesNotDependOnWhereTheAsciiRunBreaks) {
  const struct {
    std::string_view piece;
    bool valid;
  } cases[] = {
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\x80", false},              // a continuation byte alone
      {"\xC3", false},              // cut off before its second byte
      {"\xE0\x80\xAF", false},      // an overlong form
      {"\xED\xA0\x80", false},      // a surrogate
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string text = std::string(before, 'x') + std::string(c.piece) + std::string(9, 'y');
      EXPECT_EQ(Valid(text), c.valid) << "after " << before << " ASCII bytes";
    }
  }
}

}  // namespace
}  // namespace xterm
