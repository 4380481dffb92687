#include "xterm/server/waiting_heads.h"

#include <boost/asio/dispatch.hpp>
#include <utility>

#include "xterm/access/client_address.h"

namespace xterm {

namespace net = boost::asio;

WaitingHeads::WaitingHeads(net::any_io_executor acceptorLoop, std::size_t mostPerAddress, std::size_t mostInAll)
    : counts_(std::make_shared<Counts>(Counts{std::move(acceptorLoop), mostPerAddress, mostInAll, 0, {}})) {}

std::variant<WaitingPlace, Refusal> WaitingHeads::TryEnter(const net::ip::address& client) {
  Counts& counts = *counts_;
  if (counts.mostPerAddress == 0 && counts.mostInAll == 0) return WaitingPlace();
  if (counts.mostInAll != 0 && counts.inAll >= counts.mostInAll) return Refusal::kConnectionsWaiting;
  const net::ip::address block = AddressBlock(client);
  std::size_t& count = counts.waiting[block];
  if (counts.mostPerAddress != 0 && count >= counts.mostPerAddress) return Refusal::kConnectionsFromAddress;
  ++count;
  ++counts.inAll;
  return WaitingPlace(counts_, block);
}

WaitingPlace::WaitingPlace(WaitingPlace&& other) noexcept
    : counts_(std::move(other.counts_)), block_(other.block_), counted_(std::exchange(other.counted_, false)) {}

void WaitingPlace::Leave() {
  if (counts_ && std::exchange(counted_, false)) Post(false);
}

void WaitingPlace::Return() {
  if (counts_ && !std::exchange(counted_, true)) Post(true);
}

void WaitingPlace::Post(bool more) const {
  // On the acceptor's loop this runs at once; from another loop it queues
  // there in order, so a connection's changes arrive as it made them.
  net::dispatch(counts_->loop, [counts = counts_, block = block_, more] {
    auto it = counts->waiting.find(block);
    if (more) {
      if (it == counts->waiting.end()) it = counts->waiting.emplace(block, 0).first;
      ++it->second;
      ++counts->inAll;
    } else if (it != counts->waiting.end()) {
      --counts->inAll;
      if (--it->second == 0) counts->waiting.erase(it);
    }
  });
}

}  // namespace xterm
