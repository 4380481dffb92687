// The web terminal server: serves the page and gives every WebSocket
// connection to "/ws" its own shell on a fresh pseudo-terminal.
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "examples/server/options.h"
#include "xterm/access/credentials.h"
#include "xterm/access/verifier.h"
#include "xterm/server/file_tree.h"
#include "xterm/server/http_server.h"
#include "xterm/server/listen.h"
#include "xterm/server/static_handler.h"
#include "xterm/server/tls_context.h"

namespace {

namespace net = boost::asio;
using net::ip::tcp;

int StartupError(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return endpoint.address().is_v6() ? "[" + address + "]" : address;
}

}  // namespace

int main(int argc, char** argv) {
  const xterm::StaticHandler handleStatic(xterm::staticFiles, "static");

  const xterm::Options options = xterm::ParseOptions(argc, argv);
  if (options.exitCode) {
    std::fputs(options.message.c_str(), *options.exitCode == 0 ? stdout : stderr);
    return *options.exitCode;
  }
  const int port = options.port;

  // Every protection asked for is in place before the first connection, or
  // the server does not start.
  std::unique_ptr<net::ssl::context> tls;
  if (!options.tls.certificate.empty()) {
    auto loaded = xterm::LoadTlsContext(options.tls);
    if (auto* error = std::get_if<std::string>(&loaded)) return StartupError(*error);
    tls = std::move(std::get<0>(loaded));
  }
  std::optional<xterm::Verifier> verifier;
  if (!options.credentials.empty()) {
    auto loaded = xterm::LoadCredentials(options.credentials);
    if (auto* error = std::get_if<std::string>(&loaded)) return StartupError(*error);
    verifier.emplace(std::move(std::get<xterm::Credentials>(loaded)));
  }

  net::io_context loop(1);
  boost::system::error_code ec;
  std::vector<tcp::acceptor> acceptors;
  bool loopbackOnly = !options.addresses.empty();
  if (options.addresses.empty()) {
    acceptors.push_back(xterm::Listen(loop, static_cast<unsigned short>(port), ec));
    if (ec) return StartupError("cannot listen on :" + std::to_string(port) + ": " + ec.message());
  }
  for (const std::string& name : options.addresses) {
    const auto endpoints = xterm::ResolveListenAddress(name, static_cast<unsigned short>(port), ec);
    if (ec) return StartupError("cannot resolve address " + name + ": " + ec.message());
    for (const tcp::endpoint& endpoint : endpoints) {
      acceptors.push_back(xterm::ListenOn(loop, endpoint, ec));
      if (ec) {
        return StartupError("cannot listen on " + EndpointText(endpoint) + ":" + std::to_string(port) + ": " +
                            ec.message());
      }
      loopbackOnly = loopbackOnly && xterm::IsLoopback(endpoint.address());
    }
  }
  if (verifier && !tls && !loopbackOnly) {
    std::fprintf(stderr,
                 "warning: --credentials without TLS on a non-loopback address: passwords travel in the clear\n");
  }

  const xterm::Gate gate{.hosts = {.loopbackOnly = loopbackOnly, .allowed = options.allowedHosts},
                         .verifier = verifier ? &*verifier : nullptr};
  xterm::SessionCap sessions(options.maxSessions);
  const xterm::Routes routes{handleStatic, gate, sessions};
  ec = xterm::Serve(loop, acceptors, routes, std::max(1u, std::thread::hardware_concurrency()), tls.get());
  std::fprintf(stderr, "serving stopped: %s\n", ec.message().c_str());
  return 1;
}
