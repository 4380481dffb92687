#include "xterm/protocol/control_message.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace xterm {

void PrintTo(const ControlAction& action, std::ostream* os) {
  static constexpr const char* kNames[] = {"input", "resize", "nothing", "interrupt", "ack"};
  *os << kNames[static_cast<int>(action.kind)] << " " << action.cols << "x" << action.rows << " frames "
      << action.frames;
}

namespace {

using namespace std::string_literals;
using Kind = ControlAction::Kind;

const ControlAction kInput{Kind::kInput};
const ControlAction kNothing{Kind::kNothing};
const ControlAction kInterrupt{Kind::kInterrupt};
ControlAction Resize(std::int64_t cols, std::int64_t rows) { return {Kind::kResize, cols, rows}; }

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct ClassifyCase {
  std::string message;
  ControlAction expected;
};

TEST(ClassifyMessage, TellsControlMessagesFromInput) {
  const std::vector<ClassifyCase> cases = {
      // What the page sends.
      {R"({"type":"resize","cols":120,"rows":40})", Resize(120, 40)},
      {R"({"type":"signal","data":"SIGINT"})", kInterrupt},
      // A resize message is consumed even when its size is unusable.
      {R"({"type":"resize","cols":0,"rows":30})", kNothing},
      {R"({"type":"resize","cols":100,"rows":-1})", kNothing},
      {R"({"type":"resize","cols":-0,"rows":30})", kNothing},
      {R"({"type":"resize"})", kNothing},
      {R"({"type":"resize","cols":null,"rows":30})", kNothing},
      // Keys in any order and any ASCII case; the type value is exact.
      {R"({"TYPE":"resize","COLS":100,"ROWS":30})", Resize(100, 30)},
      {R"({"Rows":30,"cOlS":100,"Type":"resize"})", Resize(100, 30)},
      {R"({"type":"Resize","cols":100,"rows":30})", kInput},
      {R"({"type":"resize ","cols":100,"rows":30})", kInput},
      {R"({"type":"signal"})", kInterrupt},
      {R"({"type":"signal","data":"SIGTERM"})", kInterrupt},
      {R"({"type":"signal","data":null})", kInterrupt},
      {R"({"type":"SIGNAL"})", kInput},
      // Folding is ASCII only: U+017F (long s) does not stand for "s".
      {"{\"type\":\"resize\",\"col\u017F\":80,\"rows\":24}", kNothing},
      // Numbers: integers in 64 bits only.
      {R"({"type":"resize","cols":100.5,"rows":30})", kInput},
      {R"({"type":"resize","cols":1e2,"rows":30})", kInput},
      {R"({"type":"resize","cols":100,"rows":3E1})", kInput},
      {R"({"type":"resize","cols":"100","rows":30})", kInput},
      {R"({"type":"resize","cols":true,"rows":30})", kInput},
      {R"({"type":"resize","cols":[100],"rows":30})", kInput},
      {R"({"type":"resize","cols":9223372036854775807,"rows":9223372036854775807})",
       Resize(kMax, kMax)},
      {R"({"type":"resize","cols":9223372036854775807,"rows":-9223372036854775808})", kNothing},
      {R"({"type":"resize","cols":9223372036854775808,"rows":30})", kInput},
      {R"({"type":"resize","cols":-9223372036854775809,"rows":30})", kInput},
      {R"({"type":"resize","cols":100000000000000000000000,"rows":30})", kInput},
      // A resize decode that fails on a number still leaves a signal message.
      {R"({"type":"signal","cols":1.5})", kInterrupt},
      {R"({"type":"signal","data":5})", kInput},
      {R"({"type":"signal","data":{}})", kInput},
      // Duplicate keys: the later value wins, and null keeps the earlier one.
      {R"({"type":"resize","cols":1,"rows":30,"cols":80})", Resize(80, 30)},
      {R"({"type":"resize","cols":80,"rows":30,"cols":null})", Resize(80, 30)},
      {R"({"type":"signal","type":"resize","cols":80,"rows":24})", Resize(80, 24)},
      {R"({"type":"resize","type":"signal"})", kInterrupt},
      {R"({"type":"signal","type":null})", kInterrupt},
      // Escapes in keys and in the type value.
      {R"({"\u0074ype":"resize","cols":80,"rows":24})", Resize(80, 24)},
      {R"({"\u0054YPE":"signal"})", kInterrupt},
      {R"({"type":"\u0072e\u0073ize","cols":80,"rows":24})", Resize(80, 24)},
      {R"({"type":"\u0052esize","cols":80,"rows":24})", kInput},
      {R"({"type\u0000":"signal"})", kInput},
      // Unknown keys are skipped, whatever valid JSON they hold.
      {R"({"type":"resize","x":{"a":[1,-2.5e-3,{"b":null}],"c":true,"d":"}"},"cols":80,"rows":24})",
       Resize(80, 24)},
      {R"({"id":[],"o":{},"s":"\ud800","type":"signal"})", kInterrupt},
      {R"({"type":"signal","x":[1,}})", kInput},
      {R"({"type":"signal","x":[1}})", kInput},
      {R"({"type":"signal","x":{"a"}})", kInput},
      {R"({"type":"signal","x":tru})", kInput},
      {R"({"type":"signal","x":+1})", kInput},
      {R"({"type":"signal","x":-})", kInput},
      {R"({"type":"signal","x":01})", kInput},
      {R"({"type":"signal","x":1.})", kInput},
      {R"({"type":"signal","x":.5})", kInput},
      {R"({"type":"signal","x":1e})", kInput},
      {R"({"type":"signal","x":-0.5E+3})", kInterrupt},
      // White space around and between tokens; other blanks are not white space.
      {" \t\r\n{ \"type\" :\n\"resize\" ,\t\"cols\" : 80 , \"rows\" : 24 }\r\n ", Resize(80, 24)},
      {"\f{\"type\":\"signal\"}", kInput},
      {"{\"type\":\"signal\"}\v", kInput},
      {"{\"type\":\"signal\"}\xC2\xA0", kInput},
      // Exactly one value: nothing may follow it.
      {R"({"type":"resize","cols":80,"rows":24}x)", kInput},
      {R"({"type":"signal"}{})", kInput},
      {R"({"type":"signal"},)", kInput},
      {R"({"type":"signal",})", kInput},
      {R"({"type":"signal")", kInput},
      {R"({'type':'signal'})", kInput},
      {R"({type:"signal"})", kInput},
      // Strings: raw control characters are invalid, bytes that are not UTF-8 are fine.
      {"{\"type\":\"signal\",\"data\":\"a\tb\"}", kInput},
      {R"({"type":"signal","data":"a\tb"})", kInterrupt},
      {"{\"type\":\"signal\",\"data\":\"\xFF\xC0\x80\"}", kInterrupt},
      {R"({"type":"signal","data":"\x"})", kInput},
      {R"({"type":"signal","data":"\u12"})", kInput},
      // NUL is neither white space nor allowed raw in a string, and ends nothing.
      {"{\"type\":\"signal\"}\0"s, kInput},
      {"\0{\"type\":\"signal\"}"s, kInput},
      {"{\"type\":\"signal\"\0}"s, kInput},
      {"{\"type\":\"signal\",\"data\":\"a\0b\"}"s, kInput},
      {R"({"type":"signal","data":"\u0000"})", kInterrupt},
      // Other values: terminal input.
      {"null", kInput},
      {" null ", kInput},
      {"nul", kInput},
      {"n", kInput},
      {"a", kInput},
      {"", kInput},
      {"   ", kInput},
      {"{", kInput},
      {"{}", kInput},
      {"[]", kInput},
      {R"("resize")", kInput},
      {"1", kInput},
      {"true", kInput},
      {"ls -l\r", kInput},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ClassifyMessage(c.message), c.expected);
  }
}

// Builds a signal message with an unknown member nested `levels` deep, so the
// whole message is nested one level more.
std::string NestedSignal(std::size_t levels, std::string_view open, std::string_view close) {
  std::string message = R"({"type":"signal","x":)";
  for (std::size_t i = 0; i < levels; ++i) message += open;
  message += "0";
  for (std::size_t i = 0; i < levels; ++i) message += close;
  return message + "}";
}

TEST(ClassifyMessage, TakesAcksOnlyWhenAskedTo) {
  const ControlAction ack64{.kind = Kind::kAck, .frames = 64};
  struct AckCase {
    std::string message;
    ControlAction withAcks;  // without acks only resize and signal messages are not input
  };
  const std::vector<AckCase> cases = {
      {R"({"type":"ack","frames":64})", ack64},
      {R"( {"FRAMES":64,"Type":"ack"} )", ack64},
      {R"({"type":"ack","frames":-5})", {.kind = Kind::kAck, .frames = -5}},
      {R"({"type":"ack"})", {.kind = Kind::kAck}},
      {R"({"type":"ack","frames":"64"})", kInput},
      {R"({"type":"ack","frames":6.4})", kInput},
      {R"({"type":"ack","frames":64,"bytes":[1,{}]})", ack64},
      {R"({"type":"Ack","frames":64})", kInput},
      {R"({"type":"ack","frames":64)", kInput},
      {"{\"type\":\"ack\",\"frames\":64}\n", ack64},
      {R"({"type":"signal","data":"SIGINT"})", kInterrupt},
      {R"({"type":"resize","cols":80,"rows":24})", Resize(80, 24)},
  };
  for (const AckCase& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ClassifyMessage(c.message, true), c.withAcks);
    const bool control = c.withAcks.kind == Kind::kInterrupt || c.withAcks.kind == Kind::kResize;
    EXPECT_EQ(ClassifyMessage(c.message, false), control ? c.withAcks : kInput);
  }
}

TEST(ClassifyMessage, DropsAReadOnlyClientsInputAndInterruptsOnly) {
  const ControlAction ack8{.kind = Kind::kAck, .frames = 8};
  struct ReadOnlyCase {
    std::string message;
    ControlAction expected;
  };
  const std::vector<ReadOnlyCase> cases = {
      {"ls -l\r", kNothing},
      {"\x1b[200~pasted\x1b[201~", kNothing},
      {"\x03", kNothing},
      {"", kNothing},
      {R"({"type":"signal","data":"SIGINT"})", kNothing},
      {R"({"type":"ack","frames":8)", kNothing},
      {"null", kNothing},
      {R"({"type":"resize","cols":100,"rows":30})", Resize(100, 30)},
      {R"({"type":"resize","cols":0,"rows":30})", kNothing},
      {R"({"type":"ack","frames":8})", ack8},
  };
  for (const ReadOnlyCase& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ClassifyMessage(c.message, true, true), c.expected);
  }
  // Without flow control an ack is typing, and dropped too.
  EXPECT_EQ(ClassifyMessage(R"({"type":"ack","frames":8})", false, true), kNothing);
}

TEST(ClassifyMessage, LimitsNesting) {
  struct Container {
    std::string_view open, close;
  };
  // So deep a message is longer than any control message: the decoder
  // itself holds the limit.
  for (const Container& c : {Container{"[", "]"}, Container{R"({"a":)", "}"}}) {
    SCOPED_TRACE(c.open);
    SignalMessage deepest;
    EXPECT_TRUE(DecodeSignalMessage(NestedSignal(kMaxJsonNesting - 1, c.open, c.close), deepest));
    EXPECT_EQ(deepest.type, "signal");
    SignalMessage tooDeep;
    EXPECT_FALSE(DecodeSignalMessage(NestedSignal(kMaxJsonNesting, c.open, c.close), tooDeep));
    EXPECT_EQ(ClassifyMessage(NestedSignal(kMaxJsonNesting, c.open, c.close)), kInput);
  }
  // Far beyond the limit and never closed.
  EXPECT_EQ(ClassifyMessage(NestedSignal(20 * kMaxJsonNesting, "[", "")), kInput);
  EXPECT_EQ(ClassifyMessage(R"({"type":"signal","x":{"a":1]})"), kInput);
}

TEST(ClassifyMessage, AMessageLongerThanAControlMessageIsInput) {
  const std::string resize = R"({"type":"resize","cols":50,"rows":20)";
  // Blanks before the closing brace make each as long as asked.
  const auto padded = [&](std::size_t size) { return resize + std::string(size - resize.size() - 1, ' ') + "}"; };
  struct LongCase {
    std::string message;
    ControlAction expected, readonly;
  };
  const std::vector<LongCase> cases = {
      {padded(kLongestControlMessage), Resize(50, 20), Resize(50, 20)},
      {padded(kLongestControlMessage + 1), kInput, kNothing},
      {padded(5 * 1024), kInput, kNothing},
      {R"({"type":"signal","data":"SIGINT"})" + std::string(5 * 1024, '\n'), kInput, kNothing},
  };
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.message.size());
    EXPECT_EQ(ClassifyMessage(c.message, true), c.expected);
    EXPECT_EQ(ClassifyMessage(c.message, true, true), c.readonly);
  }
  // A piece of such a message is input whatever it holds.
  EXPECT_EQ(ClassifyPiece(false), kInput);
  EXPECT_EQ(ClassifyPiece(true), kNothing);
}

// One value for a record's field, and what it decodes to (nothing when the
// decode fails).
template <typename Value>
struct ValueCase {
  std::string json;
  std::optional<Value> decoded;
};

// Decodes each value after `prefix` (which opens the object up to the
// field's key) and checks the field.
template <typename Record, typename Value>
void ExpectDecodes(bool (*decode)(std::string_view, Record&), std::string_view prefix,
                   Value Record::*field, const std::vector<ValueCase<Value>>& cases) {
  for (const ValueCase<Value>& c : cases) {
    SCOPED_TRACE(c.json);
    Record record;
    const bool decoded = decode(std::string(prefix) + c.json + "}", record);
    EXPECT_EQ(decoded, c.decoded.has_value());
    if (decoded && c.decoded) {
      EXPECT_EQ(record.*field, *c.decoded);
    }
  }
}

TEST(DecodeSignalMessage, DecodesStrings) {
  ExpectDecodes<SignalMessage, std::string>(
      DecodeSignalMessage, R"({"type":"signal","data":)", &SignalMessage::data, {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\uffff")", "A\u00e9\u20AC\uffff"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\uDBFF\uDFFF")", "\U0010FFFF"},
      // A surrogate without its other half is U+FFFD; what follows stands alone.
      {R"("\ud800")", "\uFFFD"},
      {R"("\udc00")", "\uFFFD"},
      {R"("\ud800x")", "\uFFFDx"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\udc00\ud800")", "\uFFFD\uFFFD"},
      {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
      {"\"\xFF\xED\xA0\x80\"", "\xFF\xED\xA0\x80"},
      {"\"\x7F\"", "\x7F"},
      {R"("\ud800\u12")", std::nullopt},
      {R"("\u00G0")", std::nullopt},
      {R"("\a")", std::nullopt},
      {R"("\)", std::nullopt},
      {"\"\x1F\"", std::nullopt},
      {"\"open", std::nullopt},
  });
}

TEST(DecodeResizeMessage, DecodesIntegers) {
  ExpectDecodes<ResizeMessage, std::int64_t>(
      DecodeResizeMessage, R"({"cols":)", &ResizeMessage::cols, {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-42", -42},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"1E+2", std::nullopt},
      {"0e0", std::nullopt},
      {"00", std::nullopt},
      {"+1", std::nullopt},
      {"-", std::nullopt},
      {"0x10", std::nullopt},
      {"\"1\"", std::nullopt},
      {"false", std::nullopt},
  });
}

TEST(DecodeResizeMessage, FillsTheRecord) {
  ResizeMessage message{.type = "old", .cols = 7, .rows = 8};
  // null leaves a field, or the whole record, as it was.
  EXPECT_TRUE(DecodeResizeMessage(" null ", message));
  EXPECT_EQ(message.type, "old");
  EXPECT_TRUE(DecodeResizeMessage(R"({"type":null,"cols":null,"rows":9,"other":"x"})", message));
  EXPECT_EQ(message.type, "old");
  EXPECT_EQ(message.cols, 7);
  EXPECT_EQ(message.rows, 9);
  // Both spellings of a key fill the same field; the later one wins.
  EXPECT_TRUE(DecodeResizeMessage(R"({"type":"a","Type":"b"})", message));
  EXPECT_EQ(message.type, "b");
  // A value of the wrong kind fails the decode, but the keys after it are read.
  EXPECT_FALSE(DecodeResizeMessage(R"({"cols":1.5,"type":"after","rows":3})", message));
  EXPECT_EQ(message.type, "after");
  EXPECT_EQ(message.rows, 3);
}

}  // namespace
}  // namespace xterm
