#include "xterm/server/waiting_heads.h"

#include <boost/asio/dispatch.hpp>
#include <utility>

namespace xterm {

namespace net = boost::asio;

WaitingHeads::WaitingHeads(net::any_io_executor acceptorLoop, std::size_t most)
    : counts_(std::make_shared<Counts>(Counts{std::move(acceptorLoop), most, {}})) {}

std::optional<WaitingPlace> WaitingHeads::TryEnter(const net::ip::address& client) {
  if (counts_->most == 0) return WaitingPlace();
  std::size_t& count = counts_->waiting[client];
  if (count >= counts_->most) return std::nullopt;
  ++count;
  return WaitingPlace(counts_, client);
}

WaitingPlace::WaitingPlace(WaitingPlace&& other) noexcept
    : counts_(std::move(other.counts_)), client_(other.client_), counted_(std::exchange(other.counted_, false)) {}

void WaitingPlace::Leave() {
  if (counts_ && std::exchange(counted_, false)) Post(false);
}

void WaitingPlace::Return() {
  if (counts_ && !std::exchange(counted_, true)) Post(true);
}

void WaitingPlace::Post(bool more) const {
  // On the acceptor's loop this runs at once; from another loop it queues
  // there in order, so a connection's changes arrive as it made them.
  net::dispatch(counts_->loop, [counts = counts_, client = client_, more] {
    auto it = counts->waiting.find(client);
    if (more) {
      if (it == counts->waiting.end()) it = counts->waiting.emplace(client, 0).first;
      ++it->second;
    } else if (it != counts->waiting.end() && --it->second == 0) {
      counts->waiting.erase(it);
    }
  });
}

}  // namespace xterm
