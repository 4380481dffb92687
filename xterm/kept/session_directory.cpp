/*
 * Records which loop holds each session and, while it is detached, its place in the eviction
 * order. Here the maps are touched only in handlers posted to home_, so callers on other loops
 * need no lock and do not wait for a result. Claims and evictions are posted on from there to the
 * session's own loop, where KeptSessions acts on them.
 */
#include "xterm/kept/session_directory.h"

#include <boost/asio/post.hpp>

#include "xterm/kept/kept_sessions.h"

namespace xterm {

namespace net = boost::asio;

SessionDirectory::SessionDirectory(net::any_io_executor home, std::chrono::seconds timeout,
                                   std::size_t mostDetached)
    : home_(std::move(home)), timeout_(timeout), mostDetached_(mostDetached) {}

void SessionDirectory::Undetach(Place& place) {
  if (place.detached) detachedOrder_.erase(*place.detached);
  place.detached.reset();
}

void SessionDirectory::Attached(std::string key, net::any_io_executor loop) {
  net::post(home_, [this, key = std::move(key), loop = std::move(loop)]() mutable {
    Place& place = places_[key];
    Undetach(place);
    place.loop = std::move(loop);
  });
}

void SessionDirectory::Detached(std::string key, net::any_io_executor loop) {
  net::post(home_, [this, key = std::move(key), loop = std::move(loop)]() mutable {
    const auto at = places_.find(key);
    if (at == places_.end()) return;
    // A claimant whose connection failed before its upgrade keeps the
    // session on its own loop, not the one this last heard of.
    at->second.loop = std::move(loop);
    // A session detached again gets a new number; were the old one left, it would count twice
    // towards mostDetached_.
    Undetach(at->second);
    at->second.detached = detachCount_++;
    detachedOrder_.emplace(*at->second.detached, key);
    // The oldest goes first; its holder reports the end.
    while (detachedOrder_.size() > mostDetached_) {
      // Numbers only grow, so the lowest is the longest detached: with 4, 5 and 6 listed and a
      // limit of 2, 4 goes.
      const auto oldest = detachedOrder_.begin();
      Place& evicted = places_.at(oldest->second);
      net::post(evicted.loop, [loop = evicted.loop, key = oldest->second] { KeptSessions::Of(loop).EndDetached(key); });
      // The entry stays in places_ until Ended, but no longer counts as detached.
      evicted.detached.reset();
      detachedOrder_.erase(oldest);
    }
  });
}

void SessionDirectory::Renamed(std::string from, std::string to) {
  net::post(home_, [this, from = std::move(from), to = std::move(to)]() mutable {
    const auto at = places_.find(from);
    if (at == places_.end()) return;
    Place place = std::move(at->second);
    places_.erase(at);
    // Without this an eviction would look up the erased key and places_.at would throw; `to` is
    // copied before the next line moves it.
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
      KeptSessions::Of(loop).Claim(token, user, std::move(claimant));
    });
  });
}

}  // namespace xterm
