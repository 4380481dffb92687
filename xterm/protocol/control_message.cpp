#include "xterm/protocol/control_message.h"

#include <array>
#include <bitset>
#include <charconv>
#include <span>

namespace xterm {
namespace {

// A read position in the message. Peek gives '\0' at the end: the grammar
// accepts a raw NUL nowhere, so it can stand for "no more bytes".
struct Cursor {
  const char* p;
  const char* end;

  char Peek() const { return p < end ? *p : '\0'; }
  bool Consume(char c) {
    if (Peek() != c) return false;
    ++p;
    return true;
  }
  bool ConsumeWord(std::string_view word) {
    if (std::string_view(p, end - p).substr(0, word.size()) != word) return false;
    p += word.size();
    return true;
  }
  void SkipSpace() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one or more digits.
bool ReadDigits(Cursor& c) {
  if (!IsDigit(c.Peek())) return false;
  while (IsDigit(c.Peek())) ++c.p;
  return true;
}

// Reads a number by the JSON grammar. `integral` tells whether it was written
// without fraction and exponent.
bool ScanNumber(Cursor& c, bool& integral) {
  c.Consume('-');
  if (!c.Consume('0') && !ReadDigits(c)) return false;
  integral = true;
  if (c.Consume('.')) {
    integral = false;
    if (!ReadDigits(c)) return false;
  }
  if (c.Consume('e') || c.Consume('E')) {
    integral = false;
    if (!c.Consume('+')) c.Consume('-');
    if (!ReadDigits(c)) return false;
  }
  return true;
}

// Reads the four hex digits of a \u escape.
bool ReadHex4(Cursor& c, char32_t& unit) {
  if (c.end - c.p < 4) return false;
  unit = 0;
  for (const char digit : std::string_view(c.p, 4)) {
    unit <<= 4;
    if (IsDigit(digit)) unit |= digit - '0';
    else if (digit >= 'a' && digit <= 'f') unit |= digit - 'a' + 10;
    else if (digit >= 'A' && digit <= 'F') unit |= digit - 'A' + 10;
    else return false;
  }
  c.p += 4;
  return true;
}

template <typename Sink>
void AppendUtf8(char32_t code, Sink& sink) {
  const auto continuation = [](char32_t bits) { return static_cast<char>(0x80 | (bits & 0x3F)); };
  std::array<char, 4> bytes{};
  std::size_t size = 0;
  if (code < 0x80) {
    bytes = {static_cast<char>(code)};
    size = 1;
  } else if (code < 0x800) {
    bytes = {static_cast<char>(0xC0 | (code >> 6)), continuation(code)};
    size = 2;
  } else if (code < 0x10000) {
    bytes = {static_cast<char>(0xE0 | (code >> 12)), continuation(code >> 6), continuation(code)};
    size = 3;
  } else {
    bytes = {static_cast<char>(0xF0 | (code >> 18)), continuation(code >> 12),
             continuation(code >> 6), continuation(code)};
    size = 4;
  }
  sink(std::string_view(bytes.data(), size));
}

// Reads what follows "\u". A surrogate pair is two escapes; a surrogate
// without its other half becomes U+FFFD.
template <typename Sink>
bool ReadUnicodeEscape(Cursor& c, Sink& sink) {
  char32_t code = 0;
  if (!ReadHex4(c, code)) return false;
  if (code >= 0xD800 && code <= 0xDBFF) {
    Cursor next = c;
    char32_t low = 0;
    if (next.Consume('\\') && next.Consume('u') && ReadHex4(next, low) && low >= 0xDC00 &&
        low <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      c = next;
    } else {
      code = 0xFFFD;
    }
  } else if (code >= 0xDC00 && code <= 0xDFFF) {
    code = 0xFFFD;
  }
  AppendUtf8(code, sink);
  return true;
}

// Reads a string from its opening quote and gives its decoded bytes to `sink`
// in pieces. Bytes that are not UTF-8 pass through as they are.
template <typename Sink>
bool ReadString(Cursor& c, Sink&& sink) {
  static constexpr std::string_view kEscapes = "\"\\/bfnrt";
  static constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
  ++c.p;
  while (true) {
    const char* run = c.p;
    while (c.p < c.end && *c.p != '"' && *c.p != '\\' && static_cast<unsigned char>(*c.p) >= 0x20)
      ++c.p;
    if (c.p != run) sink(std::string_view(run, c.p - run));
    if (c.p == c.end) return false;
    const char stop = *c.p++;
    if (stop == '"') return true;
    if (stop != '\\') return false;  // a raw control character
    if (c.Consume('u')) {
      if (!ReadUnicodeEscape(c, sink)) return false;
      continue;
    }
    const std::size_t escape = kEscapes.find(c.Peek());
    if (escape == std::string_view::npos) return false;
    ++c.p;
    sink(kMeanings.substr(escape, 1));
  }
}

bool SkipString(Cursor& c) {
  return c.Peek() == '"' && ReadString(c, [](std::string_view) {});
}

bool SkipScalar(Cursor& c) {
  bool integral = false;
  switch (c.Peek()) {
    case '"': return SkipString(c);
    case 'n': return c.ConsumeWord("null");
    case 't': return c.ConsumeWord("true");
    case 'f': return c.ConsumeWord("false");
    default: return ScanNumber(c, integral);
  }
}

// Reads `"key" :` inside an object whose members are skipped.
bool SkipKey(Cursor& c) {
  c.SkipSpace();
  if (!SkipString(c)) return false;
  c.SkipSpace();
  return c.Consume(':');
}

// Skips one value of any kind inside the message's object. Open containers
// are tracked one bit each instead of by recursion, so no message can exhaust
// the stack.
bool SkipValue(Cursor& c) {
  if (c.Peek() != '{' && c.Peek() != '[') return SkipScalar(c);
  // The message's own object is the first level.
  constexpr std::size_t kMaxDepth = kMaxJsonNesting - 1;
  std::bitset<kMaxDepth> isObject;
  std::size_t depth = 0;
  while (true) {
    // A value starts here.
    c.SkipSpace();
    const char open = c.Peek();
    if (open == '{' || open == '[') {
      if (depth == kMaxDepth) return false;
      ++c.p;
      c.SkipSpace();
      if (!c.Consume(open == '{' ? '}' : ']')) {
        isObject[depth++] = open == '{';
        if (open == '{' && !SkipKey(c)) return false;
        continue;
      }
    } else if (!SkipScalar(c)) {
      return false;
    }
    // A value has ended: close containers until one has a next member.
    while (true) {
      if (depth == 0) return true;
      c.SkipSpace();
      const bool inObject = isObject[depth - 1];
      if (c.Consume(',')) {
        if (inObject && !SkipKey(c)) return false;
        break;
      }
      if (!c.Consume(inObject ? '}' : ']')) return false;
      --depth;
    }
  }
}

// One field of a record: where a key's value goes. Exactly one target is set.
struct Field {
  std::string_view name;
  std::string* text = nullptr;
  std::int64_t* number = nullptr;
};

// A decoded key, kept as far as the longest field name ("frames"): a
// longer key names no field.
struct Key {
  std::array<char, 6> bytes{};
  std::size_t size = 0;

  void Append(std::string_view piece) {
    for (const char byte : piece) {
      if (size < bytes.size()) bytes[size] = byte;
      ++size;
    }
  }
};

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

const Field* FindField(const Key& key, std::span<const Field> fields) {
  if (key.size > key.bytes.size()) return nullptr;
  const std::string_view name(key.bytes.data(), key.size);
  for (const Field& field : fields)
    if (field.name == name) return &field;
  for (const Field& field : fields)
    if (EqualsIgnoringAsciiCase(field.name, name)) return &field;
  return nullptr;
}

// How reading one member's value went. A value of the wrong kind is still
// valid JSON, so decoding reads on but fails in the end.
enum class ValueResult { kRead, kWrongKind, kSyntaxError };

ValueResult SkipWrongKind(Cursor& c) {
  return SkipValue(c) ? ValueResult::kWrongKind : ValueResult::kSyntaxError;
}

ValueResult ReadText(Cursor& c, std::string& out) {
  if (c.Peek() != '"') return SkipWrongKind(c);
  out.clear();
  const bool read = ReadString(c, [&out](std::string_view piece) { out.append(piece); });
  return read ? ValueResult::kRead : ValueResult::kSyntaxError;
}

ValueResult ReadInteger(Cursor& c, std::int64_t& out) {
  if (c.Peek() != '-' && !IsDigit(c.Peek())) return SkipWrongKind(c);
  const char* start = c.p;
  bool integral = false;
  if (!ScanNumber(c, integral)) return ValueResult::kSyntaxError;
  std::int64_t value = 0;
  if (!integral || std::from_chars(start, c.p, value).ec != std::errc())
    return ValueResult::kWrongKind;
  out = value;
  return ValueResult::kRead;
}

ValueResult ReadMember(Cursor& c, const Field* field) {
  if (field == nullptr) return SkipValue(c) ? ValueResult::kRead : ValueResult::kSyntaxError;
  if (c.ConsumeWord("null")) return ValueResult::kRead;
  return field->text != nullptr ? ReadText(c, *field->text) : ReadInteger(c, *field->number);
}

bool DecodeRecord(std::string_view json, std::span<const Field> fields) {
  Cursor c{json.data(), json.data() + json.size()};
  bool wrongKind = false;
  c.SkipSpace();
  if (!c.ConsumeWord("null")) {
    if (!c.Consume('{')) return false;
    c.SkipSpace();
    if (!c.Consume('}')) {
      do {
        c.SkipSpace();
        Key key;
        if (c.Peek() != '"' || !ReadString(c, [&key](std::string_view piece) { key.Append(piece); }))
          return false;
        c.SkipSpace();
        if (!c.Consume(':')) return false;
        c.SkipSpace();
        const ValueResult result = ReadMember(c, FindField(key, fields));
        if (result == ValueResult::kSyntaxError) return false;
        wrongKind = wrongKind || result == ValueResult::kWrongKind;
        c.SkipSpace();
      } while (c.Consume(','));
      if (!c.Consume('}')) return false;
    }
  }
  c.SkipSpace();
  return c.p == c.end && !wrongKind;
}

}  // namespace

bool DecodeResizeMessage(std::string_view json, ResizeMessage& out) {
  const Field fields[] = {
      {.name = "type", .text = &out.type},
      {.name = "cols", .number = &out.cols},
      {.name = "rows", .number = &out.rows},
  };
  return DecodeRecord(json, fields);
}

bool DecodeSignalMessage(std::string_view json, SignalMessage& out) {
  const Field fields[] = {
      {.name = "type", .text = &out.type},
      {.name = "data", .text = &out.data},
  };
  return DecodeRecord(json, fields);
}

bool DecodeAckMessage(std::string_view json, AckMessage& out) {
  const Field fields[] = {
      {.name = "type", .text = &out.type},
      {.name = "frames", .number = &out.frames},
  };
  return DecodeRecord(json, fields);
}

ControlAction ClassifyPiece(bool readonly) {
  // What typing and interrupts come to: nothing from a read-only client.
  return readonly ? ControlAction{ControlAction::Kind::kNothing} : ControlAction{};
}

ControlAction ClassifyMessage(std::string_view message, bool acks, bool readonly) {
  using Kind = ControlAction::Kind;
  const ControlAction input = ClassifyPiece(readonly);
  if (message.size() > kLongestControlMessage) return input;
  // Only an object or null can decode; anything else is typing.
  const std::size_t first = message.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || (message[first] != '{' && message[first] != 'n')) return input;

  if (ResizeMessage resize; DecodeResizeMessage(message, resize) && resize.type == "resize") {
    if (resize.cols > 0 && resize.rows > 0) return {Kind::kResize, resize.cols, resize.rows};
    return {Kind::kNothing};
  }
  if (SignalMessage signal; DecodeSignalMessage(message, signal) && signal.type == "signal")
    return readonly ? input : ControlAction{Kind::kInterrupt};
  if (AckMessage ack; acks && DecodeAckMessage(message, ack) && ack.type == "ack")
    return {.kind = Kind::kAck, .frames = ack.frames};
  return input;
}

ControlAction Classify(std::string_view message, bool whole, bool binaryFrame, ControlTerms terms) {
  using Kind = ControlAction::Kind;
  if (!terms.binary) return whole ? ClassifyMessage(message, terms.acks, terms.readonly) : ClassifyPiece(terms.readonly);
  if (!binaryFrame) return ClassifyPiece(terms.readonly);
  // A binary message is never typed: what is no control message is dropped.
  if (!whole) return {Kind::kNothing};
  const ControlAction action = ClassifyMessage(message, terms.acks, false);
  if (action.kind == Kind::kInput || (terms.readonly && action.kind == Kind::kInterrupt)) return {Kind::kNothing};
  return action;
}

}  // namespace xterm
