// Arbitrary bytes, as a session's output, a client's input or a user's
// name, through what a recording makes of them. The JSON string must be
// valid UTF-8 with nothing raw that ends it early or breaks its line, and
// must hold the text exactly when the text was UTF-8; the user's directory
// must be one harmless entry, and decode back to the name unless it was
// cut and hashed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_properties.h"
#include "xterm/base/json_string.h"
#include "xterm/base/utf8.h"
#include "xterm/record/recording_path.h"

namespace {

using fuzz::IsUtf8;
using fuzz::Require;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a JSON string whose escapes are the ones AppendJsonString
// writes; aborts on anything else.
std::string DecodeJsonString(std::string_view json) {
  Require(json.size() >= 2 && json.front() == '"' && json.back() == '"', "quoted");
  json = json.substr(1, json.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    Require(c != '"', "a quote inside is escaped");
    Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "no raw control character");
    if (c != '\\') {
      text += c;
      continue;
    }
    Require(i + 1 < json.size(), "an escape is whole");
    const char e = json[++i];
    if (e == 'u') {
      Require(i + 4 < json.size() && json.substr(i + 1, 2) == "00", "a \\u escape is of a control character");
      const int high = HexDigit(json[i + 3]), low = HexDigit(json[i + 4]);
      Require(high >= 0 && low >= 0, "four hex digits");
      text += static_cast<char>(high * 16 + low);
      i += 4;
    } else {
      const std::string_view escapes = "\"\\nrt", meanings = "\"\\\n\r\t";
      Require(escapes.find(e) != std::string_view::npos, "a known escape");
      text += meanings[escapes.find(e)];
    }
  }
  return text;
}

std::string PercentDecoded(std::string_view name) {
  std::string text;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      text += name[i];
      continue;
    }
    Require(i + 2 < name.size() && HexDigit(name[i + 1]) >= 0 && HexDigit(name[i + 2]) >= 0, "a whole escape");
    text += static_cast<char>(HexDigit(name[i + 1]) * 16 + HexDigit(name[i + 2]));
    i += 2;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::string json;
  xterm::AppendJsonString(json, bytes);
  Require(IsUtf8(json), "the JSON string is UTF-8");
  const std::string text = DecodeJsonString(json);
  Require(IsUtf8(text), "the text it holds is UTF-8");
  if (IsUtf8(bytes)) Require(text == bytes, "UTF-8 comes through unchanged");

  if (bytes.empty()) return 0;
  const std::string name = xterm::UserDirectoryName(bytes);
  Require(!name.empty() && name.size() <= 255, "a name of 1 to 255 bytes");
  Require(name.front() != '.', "not hidden, not . or ..");
  Require(std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F && c != '/'; }),
          "printable ASCII without '/'");
  const std::size_t hashed = name.find('~');
  if (hashed == std::string::npos) {
    Require(PercentDecoded(name) == bytes, "the name decodes back");
  } else {
    Require(bytes.substr(0, PercentDecoded(name.substr(0, hashed)).size()) == PercentDecoded(name.substr(0, hashed)),
            "a long name keeps its start");
  }
  return 0;
}
