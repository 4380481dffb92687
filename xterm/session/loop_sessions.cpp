#include "xterm/session/loop_sessions.h"

#include "xterm/base/constant_time.h"

namespace xterm {

LoopSessions::Entry::Entry(LoopSessions& owner, Holder& holder) : owner_(owner) {
  if (holder.session.Kept()) {
    key_ = holder.session.Key();
    owner_.kept_[key_] = &holder;
  } else {
    at_ = owner_.plain_.insert(owner_.plain_.end(), &holder);
  }
}

LoopSessions::Entry::~Entry() {
  if (!key_.empty()) {
    owner_.kept_.erase(key_);
  } else {
    owner_.plain_.erase(at_);
  }
}

void LoopSessions::Claim(const SessionToken& token, const std::string& user, std::shared_ptr<Handover> claimant) {
  const auto at = kept_.find(token.Key());
  Holder* holder = at == kept_.end() ? nullptr : at->second;
  if (!holder || stopping_ || holder->end || holder->claimant || !SameToken(holder->session.Token(), token) ||
      !SameBytes(holder->session.Record().user, user)) {
    Deliver(std::move(claimant), nullptr);
    return;
  }
  holder->claimant = std::move(claimant);
  holder->wake();
}

void LoopSessions::EndDetached(const std::string& key) {
  const auto at = kept_.find(key);
  if (at == kept_.end() || !at->second->detached) return;
  at->second->end = true;
  at->second->wake();
}

void LoopSessions::EndAll() {
  stopping_ = true;
  for (auto& [key, holder] : kept_) {
    holder->end = true;
    holder->wake();
  }
  for (Holder* holder : plain_) {
    holder->end = true;
    holder->wake();
  }
}

}  // namespace xterm
