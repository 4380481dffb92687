/*
 * Checks the frame functions against raw bytes written out by hand and against each other. Headers
 * are encoded and parsed back, and a payload masked by a plain loop is unmasked in pieces. The
 * rule tests are tables: each row's bytes go through the parser or straight to a validator, and
 * only whether a violation is reported is compared, not its wording. A failing row prints its
 * bytes, since the loops would not otherwise tell which row it was.
 */
#include "xterm/websocket/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace xterm {
namespace {

// The span borrows the string's memory, so the string must outlive its use.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Frame, HeaderRoundTripsEveryLengthForm) {
  // The values sit on both sides of each change of form: 125 and 126, then 65535 and 65536. 2^40
  // needs more than 32 bits, so a length narrowed on the way would show.
  for (const std::uint64_t length : {0ull, 125ull, 126ull, 65535ull, 65536ull, (1ull << 40)}) {
    std::uint8_t out[kMaxFrameHeader];
    const std::size_t size = EncodeFrameHeader(Opcode::kText, length, out);
    EXPECT_EQ(size, length < 126 ? 2u : length <= 65535 ? 4u : 10u);
    FrameHeader header;
    EXPECT_EQ(ParseFrameHeader({out, size}, header), size);
    EXPECT_TRUE(header.fin);
    EXPECT_EQ(header.opcode, 1);
    EXPECT_FALSE(header.masked);
    EXPECT_EQ(header.length, length);
    // Any prefix is "not yet".
    for (std::size_t cut = 0; cut < size; ++cut) EXPECT_EQ(ParseFrameHeader({out, cut}, header), 0u);
  }
}

TEST(Frame, ParsesMaskKey) {
  // A final text frame, masked, of length 3. The header alone is enough to parse: two bytes plus
  // the four-byte key make 6, and no payload follows.
  const std::string raw = "\x81\x83\x01\x02\x03\x04";
  FrameHeader header;
  ASSERT_EQ(ParseFrameHeader(Bytes(raw), header), 6u);
  EXPECT_TRUE(header.masked);
  EXPECT_EQ(header.length, 3u);
  EXPECT_EQ(header.mask, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(Frame, UnmaskHonoursOffsetAcrossChunks) {
  const std::array<std::uint8_t, 4> mask{0xA1, 0xB2, 0xC3, 0xD4};
  std::vector<std::uint8_t> plain(37);
  // The largest value is 36 * 7 = 252, so nothing wraps and all bytes differ; a shifted or swapped
  // byte cannot go unnoticed.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> data = plain;
  for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= mask[i % 4];
  // Unmask in uneven pieces, as payloads arrive.
  Unmask({data.data(), 5}, mask, 0);
  // Offset 5 makes the key start at mask[1]. The 19 bytes take two eight-byte steps and a tail of
  // three, while the five bytes before them used only the tail loop.
  Unmask({data.data() + 5, 19}, mask, 5);
  // 24 is a multiple of four, so the key is not rotated here; 13 bytes are one wide step and a
  // tail of five.
  Unmask({data.data() + 24, 13}, mask, 24);
  EXPECT_EQ(data, plain);
}

TEST(Frame, ViolationsOfTheFramingRules) {
  struct Case {
    std::string raw;
    bool messageOpen;
    bool violates;
  };
  // The `s` suffix keeps the zero bytes, at which a plain literal would end. In masked rows `xxxx`
  // is the key, not payload. The ping row's 0xFE is the mask bit plus 126, so its length is in the
  // next two bytes, 0x007E.
  const Case cases[] = {
      {"\x81\x80xxxx"s, false, false},                   // text
      {"\x82\x80xxxx"s, false, false},                   // binary
      {"\x01\x80xxxx"s, false, false},                   // first fragment
      {"\x80\x80xxxx"s, true, false},                    // last fragment
      {"\x89\x80xxxx"s, true, false},                    // ping inside a message
      {"\xC1\x80xxxx"s, false, true},                    // RSV1
      {"\xA1\x80xxxx"s, false, true},                    // RSV2
      {"\x91\x80xxxx"s, false, true},                    // RSV3
      {"\x83\x80xxxx"s, false, true},                    // opcode 3
      {"\x8B\x80xxxx"s, false, true},                    // opcode 11
      {"\x81\x00"s, false, true},                        // not masked
      {"\x89\xFE\x00\x7Exxxx"s, false, true},            // ping of 126 bytes
      {"\x09\x80xxxx"s, false, true},                    // fragmented ping
      {"\x80\x80xxxx"s, false, true},                    // continuation, nothing open
      {"\x81\x80xxxx"s, true, true},                     // text while a message is open
      {"\x82\xFF\x80\0\0\0\0\0\0\0xxxx"s, false, true},  // length with the top bit set
  };
  for (const auto& c : cases) {
    FrameHeader header;
    // A header cut short would leave fields unset and make the verdict meaningless, so the test
    // stops here.
    ASSERT_GT(ParseFrameHeader(Bytes(c.raw), header), 0u);
    const char* why = FrameViolation(header, c.messageOpen);
    EXPECT_EQ(why != nullptr, c.violates) << testing::PrintToString(c.raw);
    if (why) {
      // A close payload holds 125 bytes and the code takes two, so a text within 123 fits
      // ClosePayload uncut.
      EXPECT_LE(std::string_view(why).size(), 123u);
    }
  }
}

TEST(Frame, ClosePayloadChecks) {
  struct Case {
    std::string payload;
    bool valid;
  };
  // Codes are big-endian: 0x03 0xE8 is 3 * 256 + 232 = 1000. The rows pair neighbours across the
  // range edges, such as 1003 with 1004 and 2999 with 3000.
  const Case cases[] = {
      {""s, true},
      {"\x03\xE8"s, true},             // 1000
      {"\x03\xEB"s, true},             // 1003
      {"\x03\xEC"s, false},            // 1004
      {"\x03\xED"s, false},            // 1005
      {"\x03\xEE"s, false},            // 1006
      {"\x03\xEF"s, true},             // 1007
      {"\x03\xF5"s, true},             // 1013
      {"\x03\xF6"s, false},            // 1014
      {"\x0B\xB7"s, false},            // 2999
      {"\x0B\xB8"s, true},             // 3000
      {"\x13\x87"s, true},             // 4999
      {"\x13\x88"s, false},            // 5000
      {"\x03"s, false},                // one byte
      {"\x03\xE8ok \xC3\xA9"s, true},  // UTF-8 reason
      {"\x03\xE8\xC3"s, false},        // cut-off reason
      {"\x03\xE8\xED\xA0\x80"s, false},  // surrogate in reason
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CloseViolation(Bytes(c.payload)) == nullptr, c.valid) << testing::PrintToString(c.payload);
  }
}

TEST(Frame, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // Valid rows cover one to four bytes, up to U+10FFFF. The others are overlong forms, a
  // surrogate, values past U+10FFFF, a lone continuation byte, a cut-off character and a byte
  // UTF-8 never uses.
  const Case cases[] = {
      {"plain", true},          {"\xC3\xA9", true},     {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true}, {"\xC0\x80", false},    {"\xC1\xBF", false},    {"\xE0\x80\x80", false},
      {"\xED\xA0\x80", false},  {"\xF4\x90\x80\x80", false}, {"\xF5\x80\x80\x80", false}, {"\x80", false},
      {"\xE2\x82", false},      {"a\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(Bytes(c.bytes)), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace xterm
