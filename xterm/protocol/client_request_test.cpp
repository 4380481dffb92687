#include "xterm/protocol/client_request.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "xterm/http/http_test_support.h"

namespace xterm {
namespace {

// What the /ws request with `query` asks, read on `rules`.
ClientRequest Asked(std::string_view query, const RequestRules& rules = {}) {
  return ReadClientRequest(testing::MakeRequest(http::verb::get, "/ws?" + std::string(query)), rules);
}

TEST(AsksForFlowControl, WantsExactlyFlowEqualsOne) {
  const std::pair<std::string_view, bool> cases[] = {
      {"flow=1", true},
      {"a=b&flow=1", true},
      {"flow=1&a=b", true},
      {"x&flow=1&y", true},
      {"", false},
      {"flow", false},
      {"flow=0", false},
      {"flow=10", false},
      {"flow=1x", false},
      {"xflow=1", false},
      {"FLOW=1", false},
      {"a=flow=1", false},
      {"flow%3D1", false},
  };
  for (const auto& [query, asks] : cases) EXPECT_EQ(Asked(query).output.acks, asks) << query;
}

TEST(AskedOutputTerms, LargeMessagesOnlyForExactlyLargeEqualsOne) {
  struct Case {
    std::string_view query;
    bool acks;
    std::size_t limit;
  };
  const Case cases[] = {
      {"", false, kMaxFramePayload},
      {"large=1", false, kMaxLargeFramePayload},
      {"flow=1&large=1", true, kMaxLargeFramePayload},
      {"session=new&large=1&flow=1", true, kMaxLargeFramePayload},
      {"flow=1", true, kMaxFramePayload},
      {"large=0&flow=1", true, kMaxFramePayload},
      {"large", false, kMaxFramePayload},
      {"large=11", false, kMaxFramePayload},
      {"LARGE=1", false, kMaxFramePayload},
  };
  for (const Case& c : cases) {
    const OutputTerms terms = Asked(c.query).output;
    EXPECT_EQ(terms.acks, c.acks) << c.query;
    EXPECT_EQ(terms.messageLimit, c.limit) << c.query;
  }
}

TEST(AsksForNotices, OnlyTheExactParameter) {
  const std::pair<const char*, bool> cases[] = {
      {"info=1", true},        {"flow=1&info=1", true}, {"info=1&session=new", true}, {"", false},
      {"info=0", false},       {"info", false},         {"xinfo=1", false},           {"info=10", false},
      {"flow=1&info=11", false}, {"INFO=1", false},     {"a=info=1", false},          {"info%3D1", false},
  };
  for (const auto& [query, asked] : cases) EXPECT_EQ(Asked(query).notices, asked) << query;
}

TEST(ClientRequest, BinaryModesOnlyForTheirExactWords) {
  struct Case {
    std::string_view query;
    bool binaryControl;
    bool binaryOutput;
  };
  const Case cases[] = {
      {"", false, false},
      {"control=binary", true, false},
      {"output=binary", false, true},
      {"flow=1&large=1&info=1&control=binary&output=binary", true, true},
      {"control=text&output=text", false, false},
      {"control=BINARY&Output=binary", false, false},
      {"control&output", false, false},
      {"control=binary1&xoutput=binary", false, false},
  };
  for (const Case& c : cases) {
    const ClientRequest asked = Asked(c.query);
    EXPECT_EQ(asked.binaryControl, c.binaryControl) << c.query;
    EXPECT_EQ(asked.output.binary, c.binaryOutput) << c.query;
  }
}

// The session and the arguments are read only when the server keeps
// sessions or takes arguments; the subprotocol is seen either way.
TEST(ClientRequest, SessionsAndArgumentsOnlyOnTheServersRules) {
  const Request req = testing::MakeRequest(http::verb::get, "/ws?session=new&arg=-x&arg=%01",
                                           {{http::field::sec_websocket_protocol, "xterm-session"}});
  const ClientRequest plain = ReadClientRequest(req, {});
  EXPECT_FALSE(plain.session.asked);
  EXPECT_TRUE(plain.offersSessionProtocol);
  ASSERT_TRUE(plain.arguments.has_value());
  EXPECT_TRUE(plain.arguments->empty());

  const ClientRequest kept = ReadClientRequest(req, {.sessionsKept = true, .urlArguments = true});
  EXPECT_TRUE(kept.session.asked);
  EXPECT_FALSE(kept.session.token.has_value());
  EXPECT_FALSE(kept.arguments.has_value()) << "a control character refuses the arguments";

  const std::regex dashes("-.*");
  const ClientRequest allowed = Asked("arg=-x&arg=-y", {.urlArguments = true, .allowedArguments = &dashes});
  ASSERT_TRUE(allowed.arguments.has_value());
  EXPECT_EQ(*allowed.arguments, (std::vector<std::string>{"-x", "-y"}));
  EXPECT_FALSE(Asked("arg=-x&arg=y", {.urlArguments = true, .allowedArguments = &dashes}).arguments.has_value());
}

}  // namespace
}  // namespace xterm
