#include "xterm/protocol/utf8_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "xterm/websocket/frame.h"

namespace xterm {
namespace {

// A session that only ever sends valid text carries the read buffer and
// little else.
static_assert(sizeof(Utf8Output) <= Utf8Output::kReadSize + 32);

constexpr std::string_view kReplacement = "\uFFFD";

// Hands `bytes` to `output` as one read and gives what it says to send.
std::string Read(Utf8Output& output, std::string_view bytes) {
  std::copy(bytes.begin(), bytes.end(), output.ReadBuffer().begin());
  return std::string(output.Complete(bytes.size()));
}

std::vector<std::string> ReadAll(const std::vector<std::string>& reads) {
  Utf8Output output;
  std::vector<std::string> sent;
  for (const std::string& bytes : reads) sent.push_back(Read(output, bytes));
  return sent;
}

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(Utf8Output, SendsAsciiAsReadWithoutCopying) {
  std::string ascii;
  for (int byte = 0; byte < 0x80; ++byte) ascii += static_cast<char>(byte);
  Utf8Output output;
  std::copy(ascii.begin(), ascii.end(), output.ReadBuffer().begin());
  const std::string_view sent = output.Complete(ascii.size());
  EXPECT_EQ(sent, ascii);
  EXPECT_EQ(sent.data(), output.ReadBuffer().data());
}

TEST(Utf8Output, SendsHeldBytesWithTheNextReadWithoutCopying) {
  Utf8Output output;
  EXPECT_EQ(Read(output, "a\xE2\x82"), "a");
  std::copy_n("\xAC" "b", 2, output.ReadBuffer().begin());
  const std::string_view sent = output.Complete(2);
  EXPECT_EQ(sent, "\u20AC" "b");
  // The held bytes sit right in front of the read.
  EXPECT_EQ(sent.data() + 2, output.ReadBuffer().data());
}

TEST(Utf8Output, JoinsACharacterCutAnywhere) {
  for (const std::string character : {"\u00E9", "\u20AC", "\U0001F600"}) {
    const std::string text = "a" + character + "b";
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << character << " cut at " << cut);
      // A cut inside the character moves all of it to the second message.
      const std::size_t boundary = cut <= character.size() ? 1 : cut;
      const std::vector<std::string> expected = {text.substr(0, boundary), text.substr(boundary)};
      EXPECT_EQ(ReadAll({text.substr(0, cut), text.substr(cut)}), expected);
    }
  }
}

struct ReadsCase {
  std::string name;
  std::vector<std::string> reads;
  std::vector<std::string> sent;
};

TEST(Utf8Output, ReplacesIllFormedBytes) {
  const std::string ff(Utf8Output::kReadSize, '\xFF');
  const std::vector<ReadsCase> cases = {
      {"lone continuation", {"a\x80" "b"}, {"a\uFFFD" "b"}},
      {"overlong C0 80", {"\xC0\x80"}, {"\uFFFD\uFFFD"}},
      {"overlong E0 80 80", {"\xE0\x80\x80"}, {"\uFFFD\uFFFD\uFFFD"}},
      {"overlong F0 80 80 80", {"\xF0\x80\x80\x80"}, {"\uFFFD\uFFFD\uFFFD\uFFFD"}},
      {"surrogate ED A0 80", {"\xED\xA0\x80"}, {"\uFFFD\uFFFD\uFFFD"}},
      {"past U+10FFFF", {"\xF4\x90\x80\x80"}, {"\uFFFD\uFFFD\uFFFD\uFFFD"}},
      {"F5", {"\xF5"}, {"\uFFFD"}},
      {"FF", {"x\xFF"}, {"x\uFFFD"}},
      {"truncated 3-byte then ASCII", {"\xE2\x82" "A"}, {"\uFFFD" "A"}},
      {"truncated 4-byte then ASCII", {"\xF0\x9F\x98" "A"}, {"\uFFFD" "A"}},
      {"one per maximal subpart",
       {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"},
       {"a\uFFFD\uFFFD\uFFFD" "b\uFFFD" "c\uFFFD\uFFFD" "d"}},
      {"held start not continued", {"x\xE2\x82", "A"}, {"x", "\uFFFD" "A"}},
      {"held start then a new character", {"\xE2", "\xE2\x82\xAC"}, {"", "\uFFFD\u20AC"}},
      {"ill-formed then held", {"\xFF\xE2", "\x82\xAC"}, {"\uFFFD", "\u20AC"}},
      {"held then ill-formed", {"\xE2\x82", "\xAC\xFF"}, {"", "\u20AC\uFFFD"}},
      {"one byte a read", {"\xF0", "\x9F", "\x98", "\x80"}, {"", "", "", "\U0001F600"}},
      {"a whole read ill-formed after a held byte",
       {"\xE2", ff},
       {"", Repeat(kReplacement, Utf8Output::kReadSize + 1)}},
      {"valid again after a replacement", {"\xFF", "ok\u00E9"}, {"\uFFFD", "ok\u00E9"}},
  };
  for (const ReadsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAll(c.reads), c.sent);
  }
}

// Passes `reads` through a Utf8Output and cuts each read's text into frames
// of at most `limit` bytes as the pump does; a read larger than a small one
// goes into a wide buffer.
std::vector<std::string> Frames(const std::vector<std::string>& reads, std::size_t limit) {
  Utf8Output output;
  std::vector<std::string> frames;
  for (const std::string& bytes : reads) {
    if (bytes.size() > output.ReadBuffer().size()) output.Widen();
    const std::string sent = Read(output, bytes);
    std::string_view text = sent;
    while (!text.empty()) {
      const std::size_t size = FirstFrameSize(text, limit);
      frames.emplace_back(text.substr(0, size));
      text.remove_prefix(size);
    }
  }
  return frames;
}

TEST(FirstFrameSize, CutsReadsIntoFramesBetweenCharacters) {
  const std::string a1021(1021, 'a'), a1022(1022, 'a'), a1023(1023, 'a'), a1024(1024, 'a');
  const std::string b1030(1030, 'b');
  struct FramesCase {
    std::string name;
    std::vector<std::string> reads;
    std::vector<std::string> frames;
    std::size_t limit = kMaxFramePayload;
  };
  // Invalid bytes triple in their replacements: one wide read then fills
  // more than a large message.
  const std::string ff21844(21844, '\xFF'), ff21845(21845, '\xFF');
  const std::string fffd21844 = Repeat(kReplacement, 21844), fffd21845 = Repeat(kReplacement, 21845);
  constexpr std::size_t kLarge = kMaxLargeFramePayload;
  const std::vector<FramesCase> cases = {
      {"shorter than a frame", {"hello"}, {"hello"}},
      {"exactly 1024 bytes", {a1024}, {a1024}},
      {"one byte more", {a1024 + "z"}, {a1024, "z"}},
      {"2-byte character across the edge", {a1023 + "\u00E9b"}, {a1023, "\u00E9b"}},
      {"3-byte character across the edge at 1022", {a1022 + "\u20AC"}, {a1022, "\u20AC"}},
      {"3-byte character across the edge at 1023", {a1023 + "\u20AC"}, {a1023, "\u20AC"}},
      {"3-byte character ending at the edge", {a1021 + "\u20AC" + "z"}, {a1021 + "\u20AC", "z"}},
      {"4-byte character across the edge at 1021", {a1021 + "\U0001F600"}, {a1021, "\U0001F600"}},
      {"4-byte character across the edge at 1023", {a1023 + "\U0001F600"}, {a1023, "\U0001F600"}},
      {"invalid byte whose replacement crosses the edge", {a1023 + "\xFF" + "b"}, {a1023, "\uFFFDb"}},
      {"character cut by a read", {a1023 + "\xE2\x82", "\xAC" + b1030},
       {a1023, "\u20AC" + b1030.substr(0, 1021), b1030.substr(1021)}},
      {"only a held start", {"\xE2"}, {}},
      {"many frames from one read", {Repeat("\u00E9", 2600)},
       {Repeat("\u00E9", 512), Repeat("\u00E9", 512), Repeat("\u00E9", 512), Repeat("\u00E9", 512),
        Repeat("\u00E9", 512), Repeat("\u00E9", 40)}},
      {"large: a whole wide read is one message", {Repeat("\u00E9", 16000)}, {Repeat("\u00E9", 16000)}, kLarge},
      {"large: replacements fill 64 KiB exactly", {ff21845 + "ab"}, {fffd21845 + "a", "b"}, kLarge},
      {"large: 3-byte character ending at 64 KiB", {ff21844 + "z\u20AC" + "y"},
       {fffd21844 + "z\u20AC", "y"}, kLarge},
      {"large: 4-byte character across 64 KiB", {ff21844 + "\u20AC\U0001F600"},
       {fffd21844 + "\u20AC", "\U0001F600"}, kLarge},
      {"large: replacement across 64 KiB", {ff21844 + "ab\xFF"}, {fffd21844 + "ab", "\uFFFD"}, kLarge},
  };
  for (const FramesCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Frames(c.reads, c.limit), c.frames);
  }
  // Text that is not UTF-8 still gets frames that are not empty.
  EXPECT_EQ(FirstFrameSize(std::string(2000, '\x80')), kMaxFramePayload);
  EXPECT_EQ(FirstFrameSize(std::string(kLarge + 5, '\x80'), kLarge), kLarge);
  EXPECT_EQ(FirstFrameSize(""), 0u);
}

TEST(Utf8Output, WideReadsKeepTheHeldBytesAndNarrowFreesThem) {
  Utf8Output output;
  EXPECT_EQ(output.ReadBuffer().size(), Utf8Output::kReadSize);
  EXPECT_EQ(Read(output, "x\xE2\x82"), "x");
  output.Widen();
  EXPECT_EQ(output.ReadBuffer().size(), Utf8Output::kWideReadSize);
  const std::string wide = "\xAC" + std::string(Utf8Output::kWideReadSize - 2, 'w') + "\xF0";
  EXPECT_EQ(Read(output, wide), "\u20AC" + std::string(Utf8Output::kWideReadSize - 2, 'w'));
  output.Narrow();
  EXPECT_EQ(output.ReadBuffer().size(), Utf8Output::kReadSize);
  EXPECT_EQ(Read(output, "\x9F\x98\x80!"), "\U0001F600!");
}

// A reference decoder written from the definition rather than from the table
// of byte ranges: a character is a scalar value (at most U+10FFFF, not a
// surrogate) in its shortest form, and a maximal ill-formed subpart is the
// longest start of the bytes that some character begins with.

std::size_t LengthFromLead(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  return 0;
}

bool BeginsCharacter(std::string_view bytes) {
  const std::size_t length = LengthFromLead(static_cast<unsigned char>(bytes[0]));
  if (length == 0 || bytes.size() > length) return false;
  if (length == 1) return true;
  // The least and greatest values that the missing bytes could still make.
  char32_t least = static_cast<unsigned char>(bytes[0]) & (0x7F >> length);
  char32_t greatest = least;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
    if (i < bytes.size() && (byte & 0xC0) != 0x80) return false;
    least = least << 6 | (i < bytes.size() ? byte & 0x3F : 0);
    greatest = greatest << 6 | (i < bytes.size() ? byte & 0x3F : 0x3F);
  }
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  least = std::max(least, kShortest[length]);
  greatest = std::min<char32_t>(greatest, 0x10FFFF);
  return least <= greatest && !(least >= 0xD800 && greatest <= 0xDFFF);
}

// The text for `bytes`, leaving out a character that the end cuts off.
std::string Reference(std::string_view bytes) {
  std::string text;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t size = 0;
    while (at + size < bytes.size() && BeginsCharacter(bytes.substr(at, size + 1))) ++size;
    if (size > 0 && size == LengthFromLead(static_cast<unsigned char>(bytes[at])))
      text += bytes.substr(at, size);
    else if (size > 0 && at + size == bytes.size())
      break;
    else
      text += kReplacement;
    at += std::max<std::size_t>(size, 1);
  }
  return text;
}

// Writes the low bits of `code` in the UTF-8 pattern of `length` bytes, which
// gives overlong forms when the value is small for the length.
std::string Encode(char32_t code, std::size_t length) {
  if (length == 1) return std::string(1, static_cast<char>(code & 0x7F));
  std::string bytes(length, '\0');
  for (std::size_t i = length - 1; i > 0; --i, code >>= 6)
    bytes[i] = static_cast<char>(0x80 | (code & 0x3F));
  bytes[0] = static_cast<char>((0xFF00 >> length) | (code & (0x7F >> length)));
  return bytes;
}

// Random terminal output: characters of every length and, unless
// `validOnly`, characters cut short, stray bytes of every value, and the
// forms that are not characters (overlong, surrogates, past U+10FFFF).
std::string RandomOutput(std::mt19937& rng, std::size_t size, bool validOnly) {
  constexpr char32_t kRanges[][2] = {{0, 0x7F}, {0x80, 0x7FF}, {0x800, 0xFFFF}, {0x10000, 0x10FFFF}};
  std::uniform_int_distribution<int> kind(0, validOnly ? 3 : 6);
  std::uniform_int_distribution<std::size_t> anyLength(2, 4);
  std::string bytes;
  while (bytes.size() < size) {
    const int k = kind(rng);
    if (k == 5) {
      bytes += static_cast<char>(std::uniform_int_distribution<int>(0x80, 0xFF)(rng));
    } else if (k == 6) {
      bytes += Encode(std::uniform_int_distribution<char32_t>(0, 0x1FFFFF)(rng), anyLength(rng));
    } else {
      const std::size_t length = k == 4 ? 4 : k + 1;
      const auto& range = kRanges[length - 1];
      const char32_t code = std::uniform_int_distribution<char32_t>(range[0], range[1])(rng);
      if (code >= 0xD800 && code <= 0xDFFF) continue;
      std::string character = Encode(code, length);
      if (k == 4) character.resize(std::uniform_int_distribution<std::size_t>(1, 3)(rng));
      bytes += character;
    }
  }
  return bytes;
}

TEST(Utf8Output, SendsValidTextForAnyReads) {
  for (unsigned seed = 0; seed < 100; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const bool validOnly = seed % 2 == 0;
    const std::string input = RandomOutput(rng, 2000, validOnly);
    // Mostly short reads, so that cuts land everywhere, and some full ones.
    std::uniform_int_distribution<std::size_t> readSize(1, Utf8Output::kReadSize);
    std::uniform_int_distribution<std::size_t> shortSize(1, 4);
    Utf8Output output;
    std::string sent;
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t size = std::min(rng() % 2 ? shortSize(rng) : readSize(rng), input.size() - at);
      const std::string message = Read(output, std::string_view(input).substr(at, size));
      at += size;
      const std::string expected = Reference(std::string_view(input).substr(0, at));
      // Nothing is sent only when everything new is held back.
      EXPECT_EQ(message.empty(), expected.size() == sent.size());
      sent += message;
      ASSERT_EQ(sent, expected);
    }
    EXPECT_EQ(Reference(sent), sent) << "not valid UTF-8";
    if (validOnly) {
      EXPECT_EQ(sent, input);
    }
  }
}

}  // namespace
}  // namespace xterm
