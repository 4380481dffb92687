/*
 * Turns a KEY=VALUE argument into a widget option whose value is checked JSON, or into one line of
 * refusal. ParseClientOption finds the key in kKnown, and the entry's type picks the branch of
 * Value that checks the text and writes it out afresh; themes go on to a small parser of their
 * own. A refusal comes back as an empty optional, with a reason string when there is more to say
 * than the table's wording. ClientOptionsJson then joins accepted options without checking or
 * escaping them again.
 */
#include "examples/server/client_options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>

#include "xterm/base/ascii.h"
#include "xterm/base/utf8.h"

namespace xterm {
namespace {

// Picks the branch of Value that checks an option; a new enumerator needs a case there, or its
// values reach the final refusal.
enum class Type { kNumber, kInteger, kFlag, kCursorStyle, kText, kTheme };

// One option the widget takes, with what a refusal says it wants.
struct Known {
  std::string_view key;
  Type type;
  // Both bounds are inclusive, and the other types leave them unread at 0.
  double low = 0, high = 0;  // for numbers and integers
  // Follows the word "not" in a refusal, as in "--client-option fontSize: not a number from 1 to
  // 200".
  std::string_view wants;
};

// The ranges stand twice, as bounds that Value enforces and as words for the refusal, so change
// both together; the 256 of fontFamily is likewise tied to kMostTextBytes.
constexpr Known kKnown[] = {
    {"fontSize", Type::kNumber, 1, 200, "a number from 1 to 200"},
    {"fontFamily", Type::kText, 0, 0, "a list of font families, at most 256 bytes of UTF-8 without control characters"},
    {"lineHeight", Type::kNumber, 1, 10, "a number from 1 to 10"},
    {"letterSpacing", Type::kInteger, -10, 100, "whole pixels from -10 to 100"},
    {"cursorStyle", Type::kCursorStyle, 0, 0, "block, underline or bar"},
    {"cursorBlink", Type::kFlag, 0, 0, "true or false"},
    {"scrollback", Type::kInteger, 0, 1'000'000, "a count of lines from 0 to 1000000"},
    {"theme", Type::kTheme, 0, 0,
     R"(a JSON object of colours, like {"background":"#101010","foreground":"wheat"})"},
};

// The colours of the widget's theme.
constexpr std::string_view kThemeKeys[] = {
    "foreground", "background", "cursor", "cursorAccent", "selectionBackground", "selectionForeground",
    "selectionInactiveBackground", "scrollbarSliderBackground", "scrollbarSliderHoverBackground",
    "scrollbarSliderActiveBackground", "overviewRulerBorder", "black", "red", "green", "yellow", "blue", "magenta",
    "cyan", "white", "brightBlack", "brightRed", "brightGreen", "brightYellow", "brightBlue", "brightMagenta",
    "brightCyan", "brightWhite",
};

// The CSS colour names, which a browser takes in any case.
constexpr std::string_view kColourNames[] = {
    "aliceblue", "antiquewhite", "aqua", "aquamarine", "azure", "beige", "bisque", "black", "blanchedalmond", "blue",
    "blueviolet", "brown", "burlywood", "cadetblue", "chartreuse", "chocolate", "coral", "cornflowerblue", "cornsilk",
    "crimson", "cyan", "darkblue", "darkcyan", "darkgoldenrod", "darkgray", "darkgreen", "darkgrey", "darkkhaki",
    "darkmagenta", "darkolivegreen", "darkorange", "darkorchid", "darkred", "darksalmon", "darkseagreen",
    "darkslateblue", "darkslategray", "darkslategrey", "darkturquoise", "darkviolet", "deeppink", "deepskyblue",
    "dimgray", "dimgrey", "dodgerblue", "firebrick", "floralwhite", "forestgreen", "fuchsia", "gainsboro",
    "ghostwhite", "gold", "goldenrod", "gray", "green", "greenyellow", "grey", "honeydew", "hotpink", "indianred",
    "indigo", "ivory", "khaki", "lavender", "lavenderblush", "lawngreen", "lemonchiffon", "lightblue", "lightcoral",
    "lightcyan", "lightgoldenrodyellow", "lightgray", "lightgreen", "lightgrey", "lightpink", "lightsalmon",
    "lightseagreen", "lightskyblue", "lightslategray", "lightslategrey", "lightsteelblue", "lightyellow", "lime",
    "limegreen", "linen", "magenta", "maroon", "mediumaquamarine", "mediumblue", "mediumorchid", "mediumpurple",
    "mediumseagreen", "mediumslateblue", "mediumspringgreen", "mediumturquoise", "mediumvioletred", "midnightblue",
    "mintcream", "mistyrose", "moccasin", "navajowhite", "navy", "oldlace", "olive", "olivedrab", "orange",
    "orangered", "orchid", "palegoldenrod", "palegreen", "paleturquoise", "palevioletred", "papayawhip", "peachpuff",
    "peru", "pink", "plum", "powderblue", "purple", "rebeccapurple", "red", "rosybrown", "royalblue", "saddlebrown",
    "salmon", "sandybrown", "seagreen", "seashell", "sienna", "silver", "skyblue", "slateblue", "slategray",
    "slategrey", "snow", "springgreen", "steelblue", "tan", "teal", "thistle", "tomato", "transparent", "turquoise",
    "violet", "wheat", "white", "whitesmoke", "yellow", "yellowgreen",
};

constexpr std::size_t kMostTextBytes = 256;

// #rgb, #rgba, #rrggbb or #rrggbbaa, or a CSS colour name.
bool IsColour(std::string_view text) {
  if (text.starts_with('#')) {
    const std::string_view digits = text.substr(1);
    const bool hex = std::all_of(digits.begin(), digits.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    // all_of holds for no digits at all, so the length test is what refuses a lone "#"; "#12345"
    // fails it too, with five digits.
    return hex && (digits.size() == 3 || digits.size() == 4 || digits.size() == 6 || digits.size() == 8);
  }
  return std::any_of(std::begin(kColourNames), std::end(kColourNames),
                     [&](std::string_view name) { return EqualsIgnoringCase(name, text); });
}

// A JSON string at the start of `rest` that needs no escapes (theme keys and
// colours never do), without its quotes; `rest` moves past it.
std::optional<std::string_view> PlainString(std::string_view& rest) {
  if (!rest.starts_with('"')) return std::nullopt;
  // Stopping at a backslash as well as a quote refuses an escape instead of misreading an escaped
  // quote as the end. For "red": the search stops at 4, the text is the 3 characters from 1, and 5
  // characters are removed.
  const std::size_t end = rest.find_first_of("\"\\", 1);
  if (end == std::string_view::npos || rest[end] != '"') return std::nullopt;
  const std::string_view text = rest.substr(1, end - 1);
  rest.remove_prefix(end + 1);
  return text;
}

// Takes `c` after any white space.
bool Take(std::string_view& rest, char c) {
  // Blanks are dropped even when the wanted character is not there, so a failed call can still
  // change the view.
  rest = TrimBlanks(rest, " \t\r\n");
  if (!rest.starts_with(c)) return false;
  rest.remove_prefix(1);
  return true;
}

// Checks a theme, {"key":"colour",...}, and writes it out again compactly;
// says in `why` what is wrong with a well-formed one that is refused.
std::optional<std::string> Theme(std::string_view value, std::string& why) {
  std::string json = "{";
  std::vector<std::string_view> seen;
  std::string_view rest = value;
  // An empty result with the reason left empty marks text of the wrong shape, and
  // ParseClientOption then answers with the table's wording.
  if (!Take(rest, '{')) return std::nullopt;
  if (!Take(rest, '}')) {
    // A comma must lead to another pair: after {"red":"#f00",} the next round finds no key and
    // refuses.
    do {
      rest = TrimBlanks(rest, " \t\r\n");
      const auto key = PlainString(rest);
      if (!key || !Take(rest, ':')) return std::nullopt;
      rest = TrimBlanks(rest, " \t\r\n");
      const auto colour = PlainString(rest);
      if (!colour) return std::nullopt;
      if (std::find(std::begin(kThemeKeys), std::end(kThemeKeys), *key) == std::end(kThemeKeys)) {
        why = "no theme colour is named \"" + Shown(*key) + "\"";
        return std::nullopt;
      }
      if (std::find(seen.begin(), seen.end(), *key) != seen.end()) {
        why = "\"" + std::string(*key) + "\" is given twice";
        return std::nullopt;
      }
      if (!IsColour(*colour)) {
        why = "\"" + std::string(*key) + "\" is not a colour: #rgb, #rgba, #rrggbb, #rrggbbaa or a CSS colour name";
        return std::nullopt;
      }
      seen.push_back(*key);
      // Nothing needs escaping here: the key equals a table entry, and the colour is "#" with hex
      // digits or a listed name. A size above 1 means a pair already follows the brace, so a comma
      // comes first.
      json += (json.size() > 1 ? ",\"" : "\"") + std::string(*key) + "\":\"" + std::string(*colour) + "\"";
    } while (Take(rest, ','));
    if (!Take(rest, '}')) return std::nullopt;
  }
  // Only white space may follow the closing brace, so {} x is refused.
  if (!TrimBlanks(rest, " \t\r\n").empty()) return std::nullopt;
  return json + "}";
}

// The value as JSON when it has the option's type; `why` may say more
// about one that has not.
std::optional<std::string> Value(const Known& known, std::string_view value, std::string& why) {
  const char* const begin = value.data();
  const char* const end = begin + value.size();
  switch (known.type) {
    case Type::kNumber: {
      double number = 0;
      // The fixed format takes no exponent, so 1e2 stops at the e and is refused, as are an empty
      // value and trailing text.
      const auto [stop, ec] = std::from_chars(begin, end, number, std::chars_format::fixed);
      // Written the other way round, a NaN would pass.
      if (ec != std::errc() || stop != end || !(number >= known.low && number <= known.high)) return std::nullopt;
      // Writing the parsed number back gives valid JSON whatever spelling was accepted: 014.50
      // becomes 14.5. The shortest form of a double fits in 32 bytes.
      std::array<char, 32> text;
      return std::string(text.data(), std::to_chars(text.data(), text.data() + text.size(), number).ptr);
    }
    case Type::kInteger: {
      std::int64_t number = 0;
      const auto [stop, ec] = std::from_chars(begin, end, number);
      // A value beyond 64 bits sets ec, and 1.5 stops at the point, so both are refused whatever
      // the bounds.
      if (ec != std::errc() || stop != end || number < known.low || number > known.high) return std::nullopt;
      return std::to_string(number);
    }
    case Type::kFlag:
      if (value != "true" && value != "false") return std::nullopt;
      return std::string(value);
    case Type::kCursorStyle:
      if (value != "block" && value != "underline" && value != "bar") return std::nullopt;
      return "\"" + std::string(value) + "\"";
    case Type::kText: {
      const std::span bytes(reinterpret_cast<const std::uint8_t*>(begin), value.size());
      if (value.empty() || value.size() > kMostTextBytes || std::any_of(begin, end, IsControl) ||
          !IsValidUtf8(bytes)) {
        return std::nullopt;
      }
      std::string json = "\"";
      for (const char c : value) {
        // With control characters refused above, quotes and backslashes are what JSON still needs
        // escaped; multibyte UTF-8 may stand in a string as it is.
        if (c == '"' || c == '\\') json += '\\';
        json += c;
      }
      return json + "\"";
    }
    case Type::kTheme:
      return Theme(value, why);
  }
  return std::nullopt;
}

}  // namespace

std::variant<ClientOption, std::string> ParseClientOption(std::string_view assignment) {
  // Splits at the first equals sign, so a value may itself contain more of them.
  const std::size_t equals = assignment.find('=');
  if (equals == std::string_view::npos) return "--client-option takes KEY=VALUE, not \"" + Shown(assignment) + "\"";
  const std::string_view key = assignment.substr(0, equals);
  const auto known = std::find_if(std::begin(kKnown), std::end(kKnown), [&](const Known& k) { return k.key == key; });
  if (known == std::end(kKnown)) {
    std::string line = "--client-option: no widget option is named \"" + Shown(key) + "\"; known are";
    for (const Known& k : kKnown) line += (&k == kKnown ? " " : ", ") + std::string(k.key);
    return line;
  }
  std::string why;
  // With nothing after the equals sign, as in fontSize=, substr gives an empty view, which each
  // type refuses.
  const auto json = Value(*known, assignment.substr(equals + 1), why);
  if (!json) return "--client-option " + std::string(key) + ": " + (why.empty() ? "not " + std::string(known->wants) : why);
  return ClientOption{std::string(key), *json};
}

// An empty list gives {}, and fontSize=14 with cursorBlink=true gives
// {"fontSize":14,"cursorBlink":true}. Keys go out unescaped, which suits the plain names of
// kKnown.
std::string ClientOptionsJson(const std::vector<ClientOption>& options) {
  std::string json = "{";
  for (const ClientOption& option : options) {
    if (json.size() > 1) json += ',';
    json += "\"" + option.key + "\":" + option.json;
  }
  return json + "}";
}

}  // namespace xterm
