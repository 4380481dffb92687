#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xterm/http/http_types.h"
#include "xterm/files/file_tree.h"
#include "xterm/server/http_server.h"
#include "xterm/files/static_handler.h"

namespace xterm {

/// The name of the meta element that tells the page to ask before it hands
/// its arguments on; its content is the program's command line, a JSON
/// array of strings.
inline constexpr std::string_view kAskingMeta = "xterm-url-args";

/// An HTML document with the asking meta element for `program` put in
/// front of its "</head>" (at its start when it has none).
std::string AskBeforeArguments(std::string_view html, const std::vector<std::string>& program);

/// The web tree as a page opened from another site gets it under
/// --url-args: the tree's list, with each HTML document rewritten once by
/// AskBeforeArguments. A rewritten document keeps none of its stored
/// compressed copies, which hold the original, so it always goes out
/// uncompressed. Moved, its files still view its documents; never copied.
class AskingTree {
 public:
  AskingTree(FileTree tree, const std::vector<std::string>& program);

  /// The tree, sorted as the original.
  FileTree Files() const { return files_; }

 private:
  /// Each on the heap, where no move of the tree moves it.
  std::vector<std::unique_ptr<const std::string>> documents_;
  std::vector<StoredFile> files_;
};

/// The static route under --url-args: a request that the user made
/// directly (OpenedDirectly) gets `direct`'s answer, any other `asking`'s,
/// whose documents make the page ask before it runs its arguments. Both
/// must outlive the route.
StaticRoute AskUnlessOpenedDirectly(const StaticHandler& direct, const StaticHandler& asking);

}  // namespace xterm
