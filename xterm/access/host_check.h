#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace xterm {

/// Which Host header values may reach the server (defence against DNS
/// rebinding, where a name the attacker controls comes to point at us).
struct HostPolicy {
  bool loopbackOnly = false;         ///< every listening address is loopback
  std::vector<std::string> allowed;  ///< --allowed-host names, compared ignoring ASCII case
  /// False when neither applies: every Host passes, as without the feature.
  bool Active() const { return loopbackOnly || !allowed.empty(); }
};

/// Whether a request with this Host header value (port optional; IPv6 in
/// brackets) may be served. An inactive policy passes everything. With
/// loopbackOnly, `localhost`, `*.localhost`, IPv4 literals in 127/8 and
/// `[::1]` pass; with allowed names, IP literals and those names pass. An
/// empty Host, a malformed port or an unbracketed IPv6 literal fails. A
/// trailing dot on a name is ignored.
bool HostAllowed(const HostPolicy& policy, std::string_view host);

}  // namespace xterm
