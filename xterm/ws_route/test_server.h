#pragma once

// Runs the real server in the test's process, on a free loopback port, with
// the terminal at "/ws" as the program wires it, without kept sessions.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <thread>

#include "xterm/server/http_server.h"
#include "xterm/server/listen.h"
#include "xterm/ws_route/websocket_handler.h"

namespace xterm::testing {

class TestServer {
 public:
  explicit TestServer(FileTree tree = {}, unsigned threads = 1) : handler_(tree, "static") {
    boost::system::error_code ec;
    listeners_.tcp.push_back(Listen(loop_, 0, ec));
    port_ = listeners_.tcp.front().local_endpoint(ec).port();
    thread_ = std::thread([this, threads] { Serve(loop_, listeners_, routes_, threads); });
  }
  ~TestServer() {
    boost::asio::post(loop_, [this] { listeners_.Close(); });
    thread_.join();
  }
  unsigned short Port() const { return port_; }

 private:
  StaticHandler handler_;
  Gate gate_;
  SessionCap sessions_;
  SessionPolicy policy_{sessions_};
  Routes routes_{handler_, gate_, sessions_, std::bind_front(HandleWebsocket, std::cref(policy_)), EndSessions};
  boost::asio::io_context loop_{1};
  Listeners listeners_;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace xterm::testing
