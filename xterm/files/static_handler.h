#pragma once

#include <string>
#include <string_view>

#include "xterm/http/http_types.h"
#include "xterm/http/security_headers.h"
#include "xterm/files/file_tree.h"

namespace xterm {

/// Serves the files of an in-memory tree below one of its directories: a URL
/// path "/x" reads the stored file "<root>/x". Directories answer with their
/// index.html or a listing; files honour byte ranges, and go out in a stored
/// gzip or brotli encoding to a client whose Accept-Encoding takes it.
/// Every answer carries the server's security headers.
class StaticHandler {
 public:
  /// Serves `tree` below the directory `root` ("" for the whole tree).
  StaticHandler(FileTree tree, std::string_view root, SecurityHeaders headers = SecurityHeaders::none);

  /// Answers one request (of any method; HEAD gets the headers only).
  http::message_generator operator()(const Request& request) const;

 private:
  FileTree tree_;
  std::string prefix_;  ///< root followed by "/", or "" for the whole tree
  SecurityHeaders headers_;
};

}  // namespace xterm
