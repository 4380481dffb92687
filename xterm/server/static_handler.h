#pragma once

#include <string_view>

#include "xterm/server/file_tree.h"
#include "xterm/server/http_types.h"

namespace xterm {

class StaticHandler {
 public:
  StaticHandler(FileTree tree, std::string_view root) : tree_(tree), root_(root) {}
  http::message_generator operator()(const Request& req) const;

 private:
  FileTree tree_;
  std::string_view root_;
};

}  // namespace xterm
