/*
 * Drives Admit through a login by a proxy and checks who is let in, under which name, and with
 * which status the others are refused. RunAdmit builds a request, runs the coroutine to its end on
 * a private io_context and turns the result into an Outcome that can be compared. ProxyLogin
 * supplies the gate, which has no verifier, so no password is hashed in these tests. The last test
 * checks IsFieldName, which needs no gate.
 */
#include "xterm/access/admission.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "xterm/access/header_login.h"
#include "xterm/http/http_test_support.h"

namespace xterm {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

/// A request for the page from `peer`, with one `X-Remote-User` field per
/// value, and what the gate made of it.
struct Outcome {
  std::optional<http::response<http::string_body>> refusal;
  // Empty after a refusal, and also when the gate has no login configured.
  std::string user;
};
Outcome RunAdmit(const Gate& gate, const std::string& peer, const std::vector<std::string>& values,
                 bool overUnixSocket = false) {
  // Admit checks the Host before the login. The gate must accept this one, or its 403 would pass
  // for a refusal by the header rules.
  Request request = testing::MakeRequest(http::verb::get, "/", {{http::field::host, "127.0.0.1:23341"}});
  // insert adds a field beside earlier ones of the same name, which the cases with the field twice
  // depend on; set would leave only the last.
  for (const std::string& value : values) request.insert("X-Remote-User", value);
  net::io_context io;
  std::optional<Admission> admission;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        admission = co_await Admit(request, gate, overUnixSocket ? Peer::UnixSocket() : Peer(net::ip::make_address(peer)));
      },
      [](std::exception_ptr error) {
        // Rethrowing here carries an exception from the coroutine out of run_for and into the
        // test, instead of losing it.
        if (error) std::rethrow_exception(error);
      });
  // The time limit turns a coroutine that never finishes into the exception below rather than a
  // hanging test.
  io.run_for(10s);
  if (!admission) throw std::runtime_error("the gate did not answer");
  Outcome outcome{.refusal = std::nullopt, .user = admission->user};
  // A message_generator only yields bytes to send, so it is turned back into a response whose
  // status and fields can be read. It is moved from, which ends its use in `admission`.
  if (admission->refusal) outcome.refusal = testing::RoundTrip(std::move(*admission->refusal), request);
  return outcome;
}

Gate ProxyLogin(std::string field) {
  // The null verifier matters twice: Admit takes the header branch because authHeader is set, and
  // Refuse adds no challenge to a 401.
  return Gate{.hosts = {},
              .verifier = nullptr,
              .headers = SecurityHeaders::http,
              .trustedProxies = {*ParseTrustedProxy("127.0.0.1"), *ParseTrustedProxy("fd00::/8")},
              .authHeader = std::move(field)};
}

TEST(Admit, BelievesTheUserHeaderOnlyFromTrustedPeers) {
  struct Case {
    const char* what;
    std::string peer;
    std::vector<std::string> values;
    unsigned status;  // 0: let in as `user`
    std::string user;
    bool overUnixSocket = false;
  };
  // Exactly at the limit, so this name passes and the same name with one more byte gives 403.
  const std::string longest(kMostHeaderUserBytes, 'u');
  const Case cases[] = {
      {"trusted with the header", "127.0.0.1", {"alice"}, 0, "alice"},
      {"trusted, IPv4-mapped", "::ffff:127.0.0.1", {"alice"}, 0, "alice"},
      {"trusted network", "fd00::7", {"bob"}, 0, "bob"},
      {"a name with spaces and UTF-8", "127.0.0.1", {"Zoë Smith"}, 0, "Zoë Smith"},
      {"the longest name", "127.0.0.1", {longest}, 0, longest},
      {"over the Unix socket", "0.0.0.0", {"carol"}, 0, "carol", true},
      {"trusted without the header", "127.0.0.1", {}, 401, ""},
      {"trusted with an empty header", "127.0.0.1", {""}, 401, ""},
      {"Unix socket without the header", "0.0.0.0", {}, 401, "", true},
      {"untrusted with the header", "10.0.0.5", {"alice"}, 403, ""},
      {"untrusted without the header", "10.0.0.5", {}, 403, ""},
      {"loopback that is not a trusted proxy", "::1", {"alice"}, 403, ""},
      {"a control character", "127.0.0.1", {"al\x01ice"}, 403, ""},
      {"an escape sequence", "127.0.0.1", {"\x1b]0;x\x07"}, 403, ""},
      {"a tab", "127.0.0.1", {"al\tice"}, 403, ""},
      {"DEL", "127.0.0.1", {"alice\x7f"}, 403, ""},
      {"one byte too long", "127.0.0.1", {longest + "u"}, 403, ""},
      {"not UTF-8", "127.0.0.1", {"al\xffice"}, 403, ""},
      {"the field twice", "127.0.0.1", {"alice", "mallory"}, 403, ""},
      {"the field twice, one empty", "127.0.0.1", {"", "mallory"}, 403, ""},
  };
  const Gate gate = ProxyLogin("X-Remote-User");
  for (const Case& c : cases) {
    const Outcome outcome = RunAdmit(gate, c.peer, c.values, c.overUnixSocket);
    if (c.status == 0) {
      EXPECT_FALSE(outcome.refusal) << c.what;
      EXPECT_EQ(outcome.user, c.user) << c.what;
      continue;
    }
    // The lines below dereference the refusal, so a missing one has to end the test here.
    ASSERT_TRUE(outcome.refusal) << c.what;
    EXPECT_EQ(outcome.refusal->result_int(), c.status) << c.what;
    EXPECT_EQ(outcome.user, "") << c.what;
    // No challenge: a browser would prompt for a password nothing checks.
    EXPECT_EQ(outcome.refusal->count(http::field::www_authenticate), 0u) << c.what;
    EXPECT_EQ(outcome.refusal->count("Content-Security-Policy"), 1u) << c.what;
  }
}

TEST(Admit, TakesTheFieldNameInAnyCaseAndOnlyThatField) {
  EXPECT_EQ(RunAdmit(ProxyLogin("x-remote-user"), "127.0.0.1", {"alice"}).user, "alice");
  // The request still carries X-Remote-User, so for this gate the configured field is absent: 401,
  // not a login as alice.
  const Outcome other = RunAdmit(ProxyLogin("X-Forwarded-User"), "127.0.0.1", {"alice"});
  ASSERT_TRUE(other.refusal);
  EXPECT_EQ(other.refusal->result_int(), 401u);
  // Without the field configured, the same header from the same peer logs
  // no one in and refuses nothing.
  Gate off = ProxyLogin("");
  // An empty authHeader skips the header login and the null verifier ends Admit with a default
  // Admission.
  const Outcome ignored = RunAdmit(off, "127.0.0.1", {"alice"});
  EXPECT_FALSE(ignored.refusal);
  EXPECT_EQ(ignored.user, "");
}

// Hyphen, underscore and exclamation mark are token characters in HTTP; blanks, colons, line ends,
// parentheses and non-ASCII bytes are not.
TEST(IsFieldName, TakesTokensOnly) {
  for (const char* name : {"X-Remote-User", "x_user", "Remote-User!", "a"}) EXPECT_TRUE(IsFieldName(name)) << name;
  for (const char* name : {"", "X Remote", "X-User:", "X-Üser", "X-User\r\n", "(user)"}) {
    EXPECT_FALSE(IsFieldName(name)) << name;
  }
}

}  // namespace
}  // namespace xterm
