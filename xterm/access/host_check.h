#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace xterm {

/// Which Host header values may reach the server (defence against DNS
/// rebinding, where a name the attacker controls comes to point at us).
struct HostPolicy {
  bool loopbackOnly = false;           ///< every listening address is loopback
  std::vector<std::string> allowed;    ///< --allowed-host names, compared ignoring ASCII case
  std::vector<std::string> ownNames;   ///< this machine's names (see MachineNames)
};

/// Whether a request with this Host header value (port optional; IPv6 in
/// brackets) may be served. With allowed names, IP literals and those
/// names pass, and with loopbackOnly the loopback names too; with
/// loopbackOnly alone, `localhost`, `*.localhost`, IPv4 literals in 127/8
/// and `[::1]`; with neither, IP literals, `localhost`, `*.localhost` and
/// the machine's own names. An empty Host, a malformed port or an
/// unbracketed IPv6 literal fails. A trailing dot on a name is ignored.
bool HostAllowed(const HostPolicy& policy, std::string_view host);

/// This machine's names, looked up once at start: its host name and the
/// canonical name the resolver gives it (which may wait for DNS when the
/// host name is not in /etc/hosts). A name someone else's DNS controls
/// cannot be among them, so they are safe to answer without --allowed-host.
std::vector<std::string> MachineNames();

}  // namespace xterm
