#include "xterm/session/session_directory.h"

#include <boost/asio/post.hpp>

#include "xterm/session/loop_sessions.h"

namespace xterm {

namespace net = boost::asio;

SessionDirectory::SessionDirectory(net::any_io_executor home, std::chrono::seconds timeout,
                                   std::size_t mostDetached, std::string instance)
    : home_(std::move(home)), timeout_(timeout), mostDetached_(mostDetached), instance_(std::move(instance)) {}

void SessionDirectory::Undetach(Place& place) {
  if (place.detached) {
    detachedOrder_.erase(*place.detached);
    detachedByUser_.erase({place.user, *place.detached});
  }
  place.detached.reset();
}

std::uint64_t SessionDirectory::EvictionOf(const std::string& user, std::uint64_t newest) const {
  const auto own = detachedByUser_.lower_bound({user, 0});
  if (own != detachedByUser_.end() && own->first == user && own->second != newest) return own->second;
  return detachedOrder_.begin()->first;
}

void SessionDirectory::Attached(std::string key, net::any_io_executor loop) {
  net::post(home_, [this, key = std::move(key), loop = std::move(loop)]() mutable {
    Place& place = places_[key];
    Undetach(place);
    place.loop = std::move(loop);
  });
}

void SessionDirectory::Detached(std::string key, net::any_io_executor loop, std::string user) {
  net::post(home_, [this, key = std::move(key), loop = std::move(loop), user = std::move(user)]() mutable {
    const auto at = places_.find(key);
    if (at == places_.end()) return;
    Place& place = at->second;
    // A claimant whose connection failed before its upgrade keeps the
    // session on its own loop, not the one this last heard of.
    place.loop = std::move(loop);
    Undetach(place);
    const std::uint64_t order = detachCount_++;
    place.detached = order;
    place.user = std::move(user);
    detachedOrder_.emplace(order, key);
    detachedByUser_.emplace(place.user, order);
    // One user's sessions make room for that user's next one, so that
    // nobody's detaching ends everyone else's; its holder reports the end.
    while (detachedOrder_.size() > mostDetached_) {
      const auto evicted = detachedOrder_.find(EvictionOf(place.user, order));
      Place& gone = places_.at(evicted->second);
      net::post(gone.loop, [loop = gone.loop, key = evicted->second] { LoopSessions::Of(loop).EndDetached(key); });
      Undetach(gone);
    }
  });
}

void SessionDirectory::Renamed(std::string from, std::string to) {
  net::post(home_, [this, from = std::move(from), to = std::move(to)]() mutable {
    const auto at = places_.find(from);
    if (at == places_.end()) return;
    Place place = std::move(at->second);
    places_.erase(at);
    if (place.detached) detachedOrder_[*place.detached] = to;
    places_[std::move(to)] = std::move(place);
  });
}

void SessionDirectory::Ended(std::string key) {
  net::post(home_, [this, key = std::move(key)] {
    const auto at = places_.find(key);
    if (at == places_.end()) return;
    Undetach(at->second);
    places_.erase(at);
  });
}

void SessionDirectory::Claim(const SessionToken& token, std::string user, std::shared_ptr<Handover> claimant) {
  net::post(home_, [this, token, user = std::move(user), claimant = std::move(claimant)]() mutable {
    const auto at = places_.find(token.Key());
    if (at == places_.end()) return Deliver(std::move(claimant), nullptr);
    const net::any_io_executor loop = at->second.loop;
    net::post(loop, [loop, token, user = std::move(user), claimant = std::move(claimant)]() mutable {
      LoopSessions::Of(loop).Claim(token, user, std::move(claimant));
    });
  });
}

}  // namespace xterm
