#include "xterm/privileged/helper_messages.h"

#include <gtest/gtest.h>

namespace xterm {
namespace {

std::span<const unsigned char> Bytes(const std::string& packet) {
  return {reinterpret_cast<const unsigned char*>(packet.data()), packet.size()};
}

TEST(HelperMessages, RequestsAndRepliesComeBackAsSent) {
  const std::string longest(1000, 'p');
  for (const HelperRequest& request : std::vector<HelperRequest>{Authenticate{"alice", "secret", "192.0.2.7"},
                                                                 Authenticate{"", "", ""},
                                                                 Authenticate{"bob", longest, "2001:db8::1"},
                                                                 StartSession{"0123abcd", "::ffff:192.0.2.7"},
                                                                 StartShell{""}, StartShell{"127.0.0.1"},
                                                                 OpenFiles{}}) {
    const auto parsed = ParseRequest(Bytes(EncodeRequest(request)));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->index(), request.index());
    if (const auto* asked = std::get_if<Authenticate>(&request)) {
      EXPECT_EQ(std::get<Authenticate>(*parsed).user, asked->user);
      EXPECT_EQ(std::get<Authenticate>(*parsed).password, asked->password);
      EXPECT_EQ(std::get<Authenticate>(*parsed).host, asked->host);
    } else if (const auto* start = std::get_if<StartSession>(&request)) {
      EXPECT_EQ(std::get<StartSession>(*parsed).login, start->login);
      EXPECT_EQ(std::get<StartSession>(*parsed).host, start->host);
    } else if (const auto* shell = std::get_if<StartShell>(&request)) {
      EXPECT_EQ(std::get<StartShell>(*parsed).host, shell->host);
    }
    EXPECT_FALSE(ParseReply(Bytes(EncodeRequest(request)))) << "a request is no reply";
  }
  for (const std::int32_t pid : {1, 4'194'304, -1}) {
    const auto parsed = ParseReply(Bytes(EncodeReply(Started{pid})));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<Started>(*parsed).pid, pid);
  }
  const auto proved = ParseReply(Bytes(EncodeReply(Proved{"handle", "carol"})));
  ASSERT_TRUE(proved);
  EXPECT_EQ(std::get<Proved>(*proved).login, "handle");
  EXPECT_EQ(std::get<Proved>(*proved).user, "carol");
  const Opened opened{.errors = {0, Opened::kNotNamed, ENOENT, EACCES, 0}};
  const auto parsedOpened = ParseReply(Bytes(EncodeReply(opened)));
  ASSERT_TRUE(parsedOpened);
  EXPECT_EQ(std::get<Opened>(*parsedOpened).errors, opened.errors);
  const auto refused = ParseReply(Bytes(EncodeReply(Refused{"no such login"})));
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<Refused>(*refused).reason, "no such login");
}

TEST(HelperMessages, MalformedPacketsAreRefused) {
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::string packet;
  } cases[] = {
      {"empty", ""},
      {"an unknown type", "\x09\x00\x01x"s},
      {"a reply's type", "\x05\x00\x02no"s},
      {"no fields", "\x01"s},
      {"one field of two", "\x01\x00\x01u"s},
      {"a length past the end", "\x02\x00\x09short"s},
      {"a length cut short", "\x02\x00"s},
      {"bytes after the last field", "\x02\x00\x01hX"s},
      {"a fourth field", "\x01\x00\x01u\x00\x01p\x00\x00\x00\x00"s},
      {"a second field where one goes", "\x06\x00\x00\x00\x00"s},
      {"a host that is a name", "\x02\x00\x01h\x00\x09localhost"s},
      {"a host with a port", "\x06\x00\x0c" "192.0.2.7:80"s},
      {"a host with a line break", "\x01\x00\x01u\x00\x01p\x00\x0a" "192.0.2.7\n"s},
      {"a field where none goes, opening files", "\x0a\x00\x00"s},
      {"larger than a packet", "\x02\x10\x00"s + std::string(0x1000, 'h')},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseRequest(Bytes(c.packet))) << c.what;
  const std::string zero = "\x00\x04\x00\x00\x00\x00"s;
  const struct {
    const char* what;
    std::string packet;
  } replies[] = {
      {"a pid of three bytes", "\x04\x00\x03\x00\x00\x01"s},
      {"a pid of five bytes", "\x04\x00\x05\x00\x00\x00\x00\x01"s},
      {"a request's type", "\x02\x00\x01h"s},
      {"proved without a user", "\x03\x00\x01h"s},
      {"opened with four files of five", "\x0b"s + zero + zero + zero + zero},
      {"opened with six files", "\x0b"s + zero + zero + zero + zero + zero + zero},
      {"opened with an error of two bytes", "\x0b"s + zero + zero + zero + zero + "\x00\x02\x00\x00"s},
  };
  for (const auto& c : replies) EXPECT_FALSE(ParseReply(Bytes(c.packet))) << c.what;
}

}  // namespace
}  // namespace xterm
