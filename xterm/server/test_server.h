/*
 * Listening starts before the thread does, so clients can connect once the constructor returns;
 * the destructor closes the acceptor, then joins.
 */
#pragma once

// Runs the real server in the test's process, on a free loopback port.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "xterm/server/http_server.h"

namespace xterm::testing {

class TestServer {
 public:
  explicit TestServer(FileTree tree = {}, unsigned threads = 1) : handler_(tree, "static") {
    boost::system::error_code ec;
    acceptor_ = Listen(loop_, 0, ec);
    // Port 0 lets the system choose, so the actual port is read back.
    port_ = acceptor_.local_endpoint(ec).port();
    thread_ = std::thread([this, threads] { Serve(loop_, acceptor_, routes_, threads); });
  }
  ~TestServer() {
    // Posted because the serving thread uses the acceptor, which must not be touched from two
    // threads.
    boost::asio::post(loop_, [this] { acceptor_.close(); });
    thread_.join();
  }
  unsigned short Port() const { return port_; }

 private:
  StaticHandler handler_;
  Routes routes_{handler_};
  boost::asio::io_context loop_{1};
  boost::asio::ip::tcp::acceptor acceptor_{loop_};
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace xterm::testing
