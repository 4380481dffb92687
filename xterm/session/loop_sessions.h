#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "xterm/base/loop_service.h"
#include "xterm/session/handover.h"
#include "xterm/session/session.h"

namespace xterm {

/// The sessions held on one event loop, so that a claim, an eviction or a
/// stop can reach their holders.
class LoopSessions : public LoopService<LoopSessions> {
 public:
  using LoopService::LoopService;

  /// The coroutine that holds a session now: the connection serving it, or
  /// the keeper of a detached one. `wake` makes it look at its flags.
  struct Holder {
    Holder(Session& held, std::function<void()> waker, bool isDetached = false)
        : session(held), wake(std::move(waker)), detached(isDetached) {}
    Session& session;
    std::function<void()> wake;
    bool detached = false;
    /// Set by a claim: give the session to this claimant.
    std::shared_ptr<Handover> claimant;
    /// Set by an eviction or a stop: end the session.
    bool end = false;
  };

  /// Lists a holder while it holds its session, a kept one by its key;
  /// unlists it when destroyed.
  class Entry {
   public:
    Entry(LoopSessions& owner, Holder& holder);
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

   private:
    LoopSessions& owner_;
    std::string key_;
    std::list<Holder*>::iterator at_;
  };

  /// Asks the holder of the session of `token` to give it to `claimant`, if
  /// the session was started by `user`; otherwise delivers nothing.
  void Claim(const SessionToken& token, const std::string& user, std::shared_ptr<Handover> claimant);
  /// Ends the session of `key` if it is still detached here.
  void EndDetached(const std::string& key);
  /// Ends every session here, and from now on no session detaches: a stop.
  void EndAll();
  bool Stopping() const { return stopping_; }

 private:
  std::unordered_map<std::string, Holder*> kept_;
  std::list<Holder*> plain_;
  bool stopping_ = false;
};

}  // namespace xterm
