/*
 * Checks the Host policy in two ways. The first test runs one table of Host values through four
 * fixed policies, covering each combination of loopbackOnly and allowed names. The second takes
 * the real host name of the machine it runs on, so its values differ between machines, and passes
 * what MachineNames returns back into HostAllowed.
 */
#include "xterm/access/host_check.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace xterm {
namespace {

TEST(HostCheck, PassesOnlyHostsThePolicyNames) {
  // No option: IP literals, localhost and the machine's own names.
  const HostPolicy guard{.loopbackOnly = false, .allowed = {}, .ownNames = {"vm", "Vm.Lan."}};
  // The own name is filled in here and in the two policies below to show that it is not consulted
  // there: `vm` passes under guard alone.
  const HostPolicy loopback{.loopbackOnly = true, .allowed = {}, .ownNames = {"vm"}};
  // The capitals and trailing dot of `Box.Lan.` must not matter, so `box.lan` and `box.lan.` both
  // pass.
  const HostPolicy named{.loopbackOnly = false, .allowed = {"term.example.org", "Box.Lan."}, .ownNames = {"vm"}};
  const HostPolicy both{.loopbackOnly = true, .allowed = {"term.example.org"}, .ownNames = {"vm"}};
  struct Case {
    std::string_view host;
    bool guard, loopback, named, both;
  };
  const Case cases[] = {
      // host                         guard  loopback named  both
      {"", false, false, false, false},
      {"anything at all", false, false, false, false},
      {"localhost", true, true, false, true},
      {"localhost:23341", true, true, false, true},
      {"LocalHost.", true, true, false, true},
      {"app.localhost:8080", true, true, false, true},
      {".localhost", false, false, false, false},
      {"evillocalhost", false, false, false, false},
      {"localhost.attacker.example", false, false, false, false},
      {"127.0.0.1", true, true, true, true},
      {"127.0.0.1:23341", true, true, true, true},
      {"127.200.3.4", true, true, true, true},
      {"127.1", false, false, false, false},
      {"127.0.0.01", false, false, false, false},
      {"127.0.0.256", false, false, false, false},
      {"10.0.0.5:23341", true, false, true, true},
      {"[::1]", true, true, true, true},
      {"[::1]:23341", true, true, true, true},
      {"[2001:db8::7]:23341", true, false, true, true},
      {"::1", false, false, false, false},
      {"[::1", false, false, false, false},
      {"[::1]x", false, false, false, false},
      {"[not-an-address]", false, false, false, false},
      {"localhost:", false, false, false, false},
      {"localhost:80a", false, false, false, false},
      {"localhost:80:80", false, false, false, false},
      {"term.example.org", false, false, true, true},
      {"TERM.Example.ORG.:443", false, false, true, true},
      {"box.lan", false, false, true, false},
      {"box.lan.", false, false, true, false},
      {"other.example.org", false, false, false, false},
      // A rebinding page's own name, with its port.
      {"attacker.example:8080", false, false, false, false},
      {"term.example.org.attacker.example", false, false, false, false},
      {"user@term.example.org", false, false, false, false},
      // The machine's names pass only where nothing is named.
      {"vm", true, false, false, false},
      {"VM:23341", true, false, false, false},
      {"vm.lan.", true, false, false, false},
      {"vm.attacker.example", false, false, false, false},
      {"x.vm", false, false, false, false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the four expectations below.
    SCOPED_TRACE(std::string(c.host));
    EXPECT_EQ(HostAllowed(guard, c.host), c.guard);
    EXPECT_EQ(HostAllowed(loopback, c.host), c.loopback);
    EXPECT_EQ(HostAllowed(named, c.host), c.named);
    EXPECT_EQ(HostAllowed(both, c.host), c.both);
  }
}

TEST(HostCheck, TheMachineNamesHoldItsHostName) {
  char own[256] = {};
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  const std::vector<std::string> names = MachineNames();
  ASSERT_FALSE(names.empty());
  // The host name is stored before the resolver is asked, so it comes first even when that lookup
  // fails.
  EXPECT_EQ(names.front(), own);
  EXPECT_TRUE(HostAllowed(HostPolicy{.loopbackOnly = false, .allowed = {}, .ownNames = names}, std::string(own) + ":23341"));
  // A canonical name equal to the host name must not be added a second time.
  EXPECT_EQ(std::count(names.begin(), names.end(), own), 1);
}

}  // namespace
}  // namespace xterm
