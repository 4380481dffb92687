#include "examples/server/asking_page.h"

#include "xterm/base/json_string.h"
#include "xterm/http/url.h"
#include "xterm/protocol/url_arguments.h"

namespace xterm {

std::string AskBeforeArguments(std::string_view html, const std::vector<std::string>& program) {
  std::string command = "[";
  for (const std::string& word : program) {
    if (command.size() > 1) command += ',';
    AppendJsonString(command, word);
  }
  command += ']';
  const std::string meta =
      "<meta name=\"" + std::string(kAskingMeta) + "\" content=\"" + EscapeHtml(command) + "\">\n";
  std::size_t at = html.find("</head>");
  if (at == std::string_view::npos) at = 0;
  return std::string(html.substr(0, at)) + meta + std::string(html.substr(at));
}

AskingTree::AskingTree(FileTree tree, const std::vector<std::string>& program) : files_(tree.begin(), tree.end()) {
  for (StoredFile& file : files_) {
    if (!file.path.ends_with(".html")) continue;
    documents_.push_back(std::make_unique<const std::string>(AskBeforeArguments(file.data, program)));
    file = {.path = file.path, .data = *documents_.back()};
  }
}

StaticRoute AskUnlessOpenedDirectly(const StaticHandler& direct, const StaticHandler& asking) {
  return [&direct, &asking](const Request& request) {
    return OpenedDirectly(request) ? direct(request) : asking(request);
  };
}

}  // namespace xterm
