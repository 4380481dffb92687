#include "xterm/server/static_handler.h"

namespace xterm {

http::message_generator StaticHandler::operator()(const Request& req) const {
  http::response<http::string_body> res{http::status::not_found, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "404 page not found\n";
  for (const auto& f : tree_) {
    if (std::string(root_) + std::string(req.target()) == f.path || (req.target() == "/" && f.path == std::string(root_) + "/index.html")) {
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = std::string(f.data);
    }
  }
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

}  // namespace xterm
