/*
 * Reaches the holders of one loop's sessions through a map of raw pointers that Entry objects add
 * and remove. Requests only set a flag on the holder and wake it.
 */
#include "xterm/kept/kept_sessions.h"

#include "xterm/base/constant_time.h"

namespace xterm {

KeptSessions::Entry::Entry(KeptSessions& owner, Holder& holder) : owner_(owner), key_(holder.session.key) {
  owner_.holders_[key_] = &holder;
}

KeptSessions::Entry::~Entry() { owner_.holders_.erase(key_); }

void KeptSessions::Claim(const SessionToken& token, const std::string& user, std::shared_ptr<Handover> claimant) {
  const auto at = holders_.find(token.Key());
  Holder* holder = at == holders_.end() ? nullptr : at->second;
  // One claimant at a time: a second claim gets null at once, so the first is never overwritten.
  if (!holder || stopping_ || holder->end || holder->claimant || !SameToken(holder->session.token, token) ||
      !SameBytes(holder->session.user, user)) {
    Deliver(std::move(claimant), nullptr);
    return;
  }
  holder->claimant = std::move(claimant);
  holder->wake();
}

void KeptSessions::EndDetached(const std::string& key) {
  const auto at = holders_.find(key);
  // This request arrives by a post from the directory, so the session may have been taken back or
  // ended since.
  if (at == holders_.end() || !at->second->detached) return;
  at->second->end = true;
  at->second->wake();
}

void KeptSessions::EndAll() {
  stopping_ = true;
  for (auto& [key, holder] : holders_) {
    holder->end = true;
    holder->wake();
  }
}

}  // namespace xterm
