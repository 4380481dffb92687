#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <list>

#include "xterm/base/loop_service.h"

namespace xterm {

/// The sessions open on one event loop, so that a stop can end them all.
class LiveSessions : public LoopService<LiveSessions> {
 public:
  using LoopService::LoopService;

  /// Keeps a session's socket on the list while it lives.
  class Entry {
   public:
    Entry(LiveSessions& owner, boost::asio::ip::tcp::socket& socket)
        : owner_(owner), at_(owner.sockets_.insert(owner.sockets_.end(), &socket)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { owner_.sockets_.erase(at_); }

   private:
    LiveSessions& owner_;
    std::list<boost::asio::ip::tcp::socket*>::iterator at_;
  };

  /// Ends every session as a client that left would: both directions of its
  /// socket are shut, so its reading ends and its teardown runs.
  void EndAll() {
    boost::system::error_code ignored;
    for (auto* socket : sockets_) socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  }

 private:
  std::list<boost::asio::ip::tcp::socket*> sockets_;
};

}  // namespace xterm
