#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace xterm {

/// One option of the page's terminal widget: its key, and its value written
/// as JSON.
struct ClientOption {
  std::string key;
  std::string json;

  bool operator==(const ClientOption&) const = default;
};

/// Checks "KEY=VALUE" against the table of the widget's options that the
/// server knows and the type of each: fontSize, lineHeight and
/// letterSpacing (numbers), fontFamily (text), cursorStyle (block,
/// underline or bar), cursorBlink (true or false), scrollback (a count)
/// and theme (a JSON object of colours under the widget's theme keys).
/// Gives the option, or one line that says why it is refused.
std::variant<ClientOption, std::string> ParseClientOption(std::string_view assignment);

/// The options as one JSON object, in their order.
std::string ClientOptionsJson(const std::vector<ClientOption>& options);

}  // namespace xterm
