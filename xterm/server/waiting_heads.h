#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <variant>

#include "xterm/events/events.h"

namespace xterm {

class WaitingPlace;

/// How many connections wait for a request head, from each client address
/// (the TCP peer; an IPv6 one by its /64, see AddressBlock) and from all
/// together, so that neither one client nor many can hold every descriptor
/// with connections that never ask for anything. The counts live on the
/// acceptor's loop, where each connection is let in or turned away;
/// connections on other loops post their changes to it, so nothing needs a
/// lock, and a change is counted a moment after it happens.
class WaitingHeads {
 public:
  /// Counts on `acceptorLoop`; a bound of 0 turns no one away for it, and
  /// with both 0 nothing is counted.
  WaitingHeads(boost::asio::any_io_executor acceptorLoop, std::size_t mostPerAddress, std::size_t mostInAll);

  /// On the acceptor's loop, for a connection just accepted from `client`:
  /// its place among those waiting, or why it is turned away
  /// (kConnectionsFromAddress or kConnectionsWaiting).
  std::variant<WaitingPlace, Refusal> TryEnter(const boost::asio::ip::address& client);

  /// The counts, shared with the places and the changes they post, which
  /// may outlive the server's own frame at a stop.
  struct Counts {
    boost::asio::any_io_executor loop;
    std::size_t mostPerAddress;
    std::size_t mostInAll;
    std::size_t inAll = 0;
    std::unordered_map<boost::asio::ip::address, std::size_t> waiting;  ///< by AddressBlock
  };

 private:
  std::shared_ptr<Counts> counts_;
};

/// One connection's place among those waiting for a head: counted from its
/// accept until Leave, again from each Return, and given back when it ends.
/// Without a bound it counts nothing.
class WaitingPlace {
 public:
  WaitingPlace() = default;
  /// Counted already, for `block` (see AddressBlock).
  WaitingPlace(std::shared_ptr<WaitingHeads::Counts> counts, const boost::asio::ip::address& block)
      : counts_(std::move(counts)), block_(block), counted_(true) {}
  WaitingPlace(WaitingPlace&& other) noexcept;
  WaitingPlace& operator=(WaitingPlace&&) = delete;
  ~WaitingPlace() { Leave(); }

  /// Its head is complete.
  void Leave();
  /// It waits for another head.
  void Return();

 private:
  /// One more, or one fewer, counted on the acceptor's loop.
  void Post(bool more) const;

  std::shared_ptr<WaitingHeads::Counts> counts_;
  boost::asio::ip::address block_;
  bool counted_ = false;
};

}  // namespace xterm
