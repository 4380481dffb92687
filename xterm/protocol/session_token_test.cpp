#include "xterm/protocol/session_token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xterm/http/http_test_support.h"

namespace xterm {
namespace {

// The /ws request of a page that offers `offered` as its subprotocols.
SessionRequest Asked(std::string_view offered, std::string_view instance) {
  const Request req = testing::MakeRequest(http::verb::get, "/ws", {{http::field::sec_websocket_protocol, offered}});
  return AskedSession(req, instance);
}

constexpr std::string_view kHex = "00112233445566778899aabbccddeeff";

TEST(SessionToken, TextCarriesTheInstanceInFrontOnlyWhenThereIsOne) {
  const SessionToken token = NewSessionToken();
  EXPECT_EQ(TokenText(token, ""), token.Hex());
  EXPECT_EQ(TokenText(token, "a1"), "a1-" + token.Hex());
  // What a server hands out, it takes back.
  for (const std::string instance : {"", "a", "web3", "abcdefghijklmnop"}) {
    const SessionRequest asked = Asked("xterm-session, xterm-session." + TokenText(token, instance), instance);
    ASSERT_TRUE(asked.token) << instance;
    EXPECT_TRUE(SameToken(*asked.token, token)) << instance;
  }
}

TEST(SessionToken, OnlyTheOwnInstancesTokenIsClaimed) {
  const std::string hex(kHex);
  struct Case {
    std::string offered;
    std::string instance;
    bool claimed;
  };
  const std::vector<Case> cases = {
      {"xterm-session." + hex, "", true},
      {"xterm-session.a-" + hex, "a", true},
      // Another instance's, or none's: a new session, as for an unknown token.
      {"xterm-session.b-" + hex, "a", false},
      {"xterm-session." + hex, "a", false},
      {"xterm-session.ab-" + hex, "a", false},
      {"xterm-session.a-" + hex, "ab", false},
      {"xterm-session.a" + hex, "a", false},
      {"xterm-session.a--" + hex, "a", false},
      {"xterm-session.a-", "a", false},
      {"xterm-session.A-" + hex, "a", false},
      // Without a name of its own a server takes no prefixed token.
      {"xterm-session.a-" + hex, "", false},
  };
  for (const Case& c : cases) {
    const SessionRequest asked = Asked(c.offered, c.instance);
    EXPECT_TRUE(asked.asked) << c.offered << " at " << c.instance;
    EXPECT_EQ(asked.token.has_value(), c.claimed) << c.offered << " at " << c.instance;
  }
}

TEST(SessionToken, InstanceNamesAreShortLowercaseLettersAndDigits) {
  for (const std::string_view good : {"a", "z", "0", "web1", "abcdefghijklmnop", "0123456789"}) {
    EXPECT_TRUE(IsInstanceName(good)) << good;
  }
  for (const std::string_view bad : {"", "A", "web-1", "web.1", "web_1", "a b", "abcdefghijklmnopq", "é", "a/b"}) {
    EXPECT_FALSE(IsInstanceName(bad)) << bad;
  }
}

}  // namespace
}  // namespace xterm
