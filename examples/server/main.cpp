// The web terminal server: serves the page and gives every WebSocket
// connection to "/ws" its own shell on a fresh pseudo-terminal.
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <thread>

#include "examples/server/options.h"
#include "xterm/server/file_tree.h"
#include "xterm/server/http_server.h"
#include "xterm/server/static_handler.h"

int main(int argc, char** argv) {
  const xterm::StaticHandler handleStatic(xterm::staticFiles, "static");

  const xterm::Options options = xterm::ParseOptions(argc, argv);
  if (options.exitCode) {
    std::fputs(options.message.c_str(), *options.exitCode == 0 ? stdout : stderr);
    return *options.exitCode;
  }
  const int port = options.port;

  const xterm::Routes routes{handleStatic};
  boost::asio::io_context loop(1);
  boost::system::error_code ec;
  auto acceptor = xterm::Listen(loop, static_cast<unsigned short>(port), ec);
  if (ec) {
    std::fprintf(stderr, "cannot listen on :%d: %s\n", port, ec.message().c_str());
    return 1;
  }
  ec = xterm::Serve(loop, acceptor, routes, std::max(1u, std::thread::hardware_concurrency()));
  std::fprintf(stderr, "serving stopped: %s\n", ec.message().c_str());
  return 1;
}
