/*
 * Runs one table of Host values against four policies: inactive, loopback only, listed names, and
 * both together. Each row gives the four expected answers, so a change that loosens one policy
 * shows beside the others. HostAllowed gets plain strings, so no server or DNS is needed.
 */
#include "xterm/access/host_check.h"

#include <gtest/gtest.h>

namespace xterm {
namespace {

TEST(HostCheck, PassesOnlyHostsThePolicyNames) {
  const HostPolicy inactive;
  const HostPolicy loopback{.loopbackOnly = true, .allowed = {}};
  // The capitals and the final dot of "Box.Lan." must not matter: "box.lan" and "box.lan." both
  // have to pass.
  const HostPolicy named{.allowed = {"term.example.org", "Box.Lan."}};
  // Leaves "Box.Lan." out, so the "box.lan" rows tell this policy from `named`.
  const HostPolicy both{.loopbackOnly = true, .allowed = {"term.example.org"}};
  struct Case {
    std::string_view host;
    bool inactive, loopback, named, both;
  };
  const Case cases[] = {
      // host                         inactive loopback named  both
      {"", true, false, false, false},
      {"anything at all", true, false, false, false},
      {"localhost", true, true, false, true},
      {"localhost:23341", true, true, false, true},
      {"LocalHost.", true, true, false, true},
      {"app.localhost:8080", true, true, false, true},
      {".localhost", true, false, false, false},
      {"evillocalhost", true, false, false, false},
      {"localhost.attacker.example", true, false, false, false},
      {"127.0.0.1", true, true, true, true},
      {"127.0.0.1:23341", true, true, true, true},
      {"127.200.3.4", true, true, true, true},
      {"127.1", true, false, false, false},
      {"127.0.0.01", true, false, false, false},
      {"127.0.0.256", true, false, false, false},
      {"10.0.0.5:23341", true, false, true, true},
      {"[::1]", true, true, true, true},
      {"[::1]:23341", true, true, true, true},
      {"[2001:db8::7]:23341", true, false, true, true},
      {"::1", true, false, false, false},
      {"[::1", true, false, false, false},
      {"[::1]x", true, false, false, false},
      {"[not-an-address]", true, false, false, false},
      {"localhost:", true, false, false, false},
      {"localhost:80a", true, false, false, false},
      {"localhost:80:80", true, false, false, false},
      {"term.example.org", true, false, true, true},
      {"TERM.Example.ORG.:443", true, false, true, true},
      {"box.lan", true, false, true, false},
      {"box.lan.", true, false, true, false},
      {"other.example.org", true, false, false, false},
      {"attacker.example:8080", true, false, false, false},
      {"term.example.org.attacker.example", true, false, false, false},
      {"user@term.example.org", true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    // An inactive policy must pass even malformed values, so this column is true in every row.
    EXPECT_EQ(HostAllowed(inactive, c.host), c.inactive);
    EXPECT_EQ(HostAllowed(loopback, c.host), c.loopback);
    EXPECT_EQ(HostAllowed(named, c.host), c.named);
    EXPECT_EQ(HostAllowed(both, c.host), c.both);
  }
  EXPECT_FALSE(inactive.Active());
  EXPECT_TRUE(loopback.Active());
  EXPECT_TRUE(named.Active());
}

}  // namespace
}  // namespace xterm
