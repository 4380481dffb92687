#pragma once

#include <list>

#include "xterm/base/loop_service.h"
#include "xterm/http/connection.h"

namespace xterm {

/// The sessions open on one event loop, so that a stop can end them all.
class LiveSessions : public LoopService<LiveSessions> {
 public:
  using LoopService::LoopService;

  /// Keeps a session's socket on the list while it lives.
  class Entry {
   public:
    Entry(LiveSessions& owner, StreamSocket& socket)
        : owner_(owner), at_(owner.sockets_.insert(owner.sockets_.end(), &socket)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { owner_.sockets_.erase(at_); }

   private:
    LiveSessions& owner_;
    std::list<StreamSocket*>::iterator at_;
  };

  /// Ends every session as a client that left would: both directions of its
  /// socket are shut, so its reading ends and its teardown runs.
  void EndAll() {
    boost::system::error_code ignored;
    for (auto* socket : sockets_) socket->shutdown(StreamSocket::shutdown_both, ignored);
  }

 private:
  std::list<StreamSocket*> sockets_;
};

}  // namespace xterm
