/*
 * Decides whether a request's Host value may be served, and collects the names this machine goes
 * by. HostAllowed first has SplitHost turn the value into either an IP literal or a bare name;
 * what does not parse is refused before the policy is read. The result is then matched against the
 * loopback names, the allowed names or the machine's own, depending on which policy fields are
 * set. MachineNames makes blocking system calls, while HostAllowed works on its arguments alone.
 */
#include "xterm/access/host_check.h"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <boost/asio/ip/address.hpp>
#include <optional>

#include "xterm/base/ascii.h"

namespace xterm {
namespace {

/// A Host value without its port: a name, or an IP literal.
struct HostName {
  // A view into the caller's Host value, so it must not outlive that string.
  std::string_view name;                       ///< without a trailing dot; empty for a literal
  std::optional<boost::asio::ip::address> ip;  ///< set for an IP literal
};

bool IsPort(std::string_view port) {
  return !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<HostName> SplitHost(std::string_view host) {
  boost::system::error_code ec;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && !(after.starts_with(':') && IsPort(after.substr(1)))) return std::nullopt;
    const auto v6 = boost::asio::ip::make_address_v6(host.substr(1, close - 1), ec);
    if (ec) return std::nullopt;
    return HostName{{}, v6};
  }
  // The first colon ends the name, so an unbracketed `::1` leaves `:1` as its port and fails.
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos && !IsPort(host.substr(colon + 1))) return std::nullopt;
  std::string_view name = host.substr(0, colon);
  // Only a full dotted quad converts; `127.1` goes on as a name and must then match a listed one.
  if (const auto v4 = boost::asio::ip::make_address_v4(name, ec); !ec) return HostName{{}, v4};
  if (name.ends_with('.')) name.remove_suffix(1);
  constexpr std::string_view nameChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._";
  if (name.empty() || name.starts_with('.') || name.find_first_not_of(nameChars) != std::string_view::npos) {
    return std::nullopt;
  }
  return HostName{name, std::nullopt};
}

bool IsLoopbackName(const HostName& host) {
  if (host.ip) return host.ip->is_loopback();
  constexpr std::string_view localhost = "localhost";
  const std::string_view name = host.name;
  // In `app.localhost`, 13 bytes long, the byte at 13 - 9 - 1 = 3 must be the dot. The size test
  // comes first, since on a shorter name that subtraction would wrap around.
  return EqualsIgnoringCase(name, localhost) ||
         (name.size() > localhost.size() + 1 && name[name.size() - localhost.size() - 1] == '.' &&
          EqualsIgnoringCase(name.substr(name.size() - localhost.size()), localhost));
}

bool IsListedName(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [name](std::string_view listed) {
    if (listed.ends_with('.')) listed.remove_suffix(1);
    return !listed.empty() && EqualsIgnoringCase(listed, name);
  });
}

}  // namespace

bool HostAllowed(const HostPolicy& policy, std::string_view host) {
  const std::optional<HostName> parsed = SplitHost(host);
  if (!parsed) return false;
  if (policy.allowed.empty() && policy.loopbackOnly) return IsLoopbackName(*parsed);
  // A literal address cannot be rebound to us by someone else's DNS.
  if (parsed->ip) return true;
  if (!policy.allowed.empty()) {
    return (policy.loopbackOnly && IsLoopbackName(*parsed)) || IsListedName(policy.allowed, parsed->name);
  }
  // Names under localhost resolve to this machine alone.
  return IsLoopbackName(*parsed) || IsListedName(policy.ownNames, parsed->name);
}

std::vector<std::string> MachineNames() {
  std::vector<std::string> names;
  std::array<char, 256> own{};
  // The last byte stays zero, so a name cut short is still terminated.
  if (::gethostname(own.data(), own.size() - 1) != 0 || own[0] == '\0') return names;
  names.emplace_back(own.data());
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (::getaddrinfo(own.data(), nullptr, &hints, &found) != 0) return names;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    if (entry->ai_canonname && !IsListedName(names, entry->ai_canonname)) names.emplace_back(entry->ai_canonname);
  }
  return names;
}

}  // namespace xterm
