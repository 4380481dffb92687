/*
 * Matches the query parameter that asks for the notice and builds the notice as JSON.
 */
#include "xterm/terminal/terminal_notice.h"

#include "xterm/http/url.h"

namespace xterm {

bool AsksForNotices(std::string_view query) {
  bool asked = false;
  ForEachParameter(query, [&](std::string_view parameter) { asked = asked || parameter == "info=1"; });
  return asked;
}

std::string TerminalNotice(bool readonly, std::string_view options) {
  std::string notice = R"({"type":"terminal","readonly":)";
  notice += readonly ? "true" : "false";
  notice += R"(,"options":)";
  // Goes in unquoted and unescaped, so it must already be JSON, such as {}.
  notice += options;
  notice += '}';
  return notice;
}

}  // namespace xterm
