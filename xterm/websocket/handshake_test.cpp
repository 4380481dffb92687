/*
 * Tests the handshake functions without a socket, on requests built in memory. The status cases
 * start from one valid request, change it and compare the verdict, which pins down both the tests
 * and the order in which they run. The replies are compared as exact text for the switch to
 * WebSocket, and by status, body and headers for errors.
 */
#include "xterm/websocket/handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xterm {
namespace {

// A request that passes each test of Check, so that a case needs to state only what it changes. It
// has no Origin header, which counts as the same origin.
Request Upgrade() {
  Request req{http::verb::get, "/ws", 11};
  req.set(http::field::host, "example.com:8080");
  req.set(http::field::connection, "keep-alive, Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  return req;
}

// The key and its result are the worked example of RFC 6455, so a wrong GUID, hash or encoding
// shows up here.
TEST(Handshake, AcceptValueOfTheProtocolExample) {
  EXPECT_EQ(AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    http::status status;
  };
  // Apart from the two cases about order, a change touches at most one part of the request, so the
  // status can be put down to that part. The short key has 16 characters instead of 24. The key
  // that is not Base64 has the right length and ending, and fails only on the '!' in its 22nd
  // place.
  const Case cases[] = {
      {"valid", [](Request&) {}, http::status::switching_protocols},
      {"no connection", [](Request& r) { r.erase(http::field::connection); }, http::status::bad_request},
      {"connection close", [](Request& r) { r.set(http::field::connection, "close"); }, http::status::bad_request},
      {"upgrade in any case", [](Request& r) { r.set(http::field::connection, "UPGRADE"); },
       http::status::switching_protocols},
      {"no upgrade", [](Request& r) { r.erase(http::field::upgrade); }, http::status::bad_request},
      {"upgrade list", [](Request& r) { r.set(http::field::upgrade, "h2c, WebSocket"); },
       http::status::switching_protocols},
      {"post", [](Request& r) { r.method(http::verb::post); }, http::status::method_not_allowed},
      {"post without upgrade is 400 first",
       [](Request& r) {
         // The method alone would give 405 and the missing header 400; getting 400 shows that the
         // Upgrade header is tested before the method.
         r.method(http::verb::post);
         r.erase(http::field::upgrade);
       },
       http::status::bad_request},
      {"version 8", [](Request& r) { r.set(http::field::sec_websocket_version, "8"); }, http::status::bad_request},
      {"version list", [](Request& r) { r.set(http::field::sec_websocket_version, "8, 13"); },
       http::status::switching_protocols},
      {"same origin", [](Request& r) { r.set(http::field::origin, "http://EXAMPLE.com:8080"); },
       http::status::switching_protocols},
      {"other host", [](Request& r) { r.set(http::field::origin, "http://evil.com"); }, http::status::forbidden},
      {"other port", [](Request& r) { r.set(http::field::origin, "http://example.com:9090"); },
       http::status::forbidden},
      {"origin null", [](Request& r) { r.set(http::field::origin, "null"); }, http::status::forbidden},
      {"origin with path", [](Request& r) { r.set(http::field::origin, "https://example.com:8080/x?y"); },
       http::status::switching_protocols},
      {"forbidden before bad key",
       [](Request& r) {
         // The origin gives 403 and the missing key 400, so 403 shows that the origin is tested
         // first.
         r.set(http::field::origin, "http://evil.com");
         r.erase(http::field::sec_websocket_key);
       },
       http::status::forbidden},
      {"no key", [](Request& r) { r.erase(http::field::sec_websocket_key); }, http::status::bad_request},
      {"short key", [](Request& r) { r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZQ=="); },
       http::status::bad_request},
      {"key not base64", [](Request& r) { r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZ!=="); },
       http::status::bad_request},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that no change carries over to the next.
    Request req = Upgrade();
    c.change(req);
    EXPECT_EQ(upgrader.Check(req).status, c.status) << c.name;
  }
  // The loop compares statuses only; this checks that a success also carries the accept value.
  EXPECT_EQ(upgrader.Check(Upgrade()).accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Without a protocol the reply must leave out the Sec-WebSocket-Protocol line altogether.
TEST(Handshake, ExactSwitchingProtocolsReply) {
  EXPECT_EQ(SwitchingProtocols("abc="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: abc=\r\n\r\n");
}

TEST(Handshake, OfferedProtocolsAndTheOneChosen) {
  Request req = Upgrade();
  // insert adds a second header line where set would replace the first. The offers must come out
  // in order across both lines, with the spaces after the comma dropped.
  req.insert(http::field::sec_websocket_protocol, "chat,  xterm-session.00ff");
  req.insert(http::field::sec_websocket_protocol, "xterm-session");
  std::vector<std::string> offered;
  ForEachProtocol(req, [&](std::string_view protocol) { offered.emplace_back(protocol); });
  EXPECT_EQ(offered, (std::vector<std::string>{"chat", "xterm-session.00ff", "xterm-session"}));
  EXPECT_EQ(SwitchingProtocols("abc=", "xterm-session"),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: abc=\r\nSec-WebSocket-Protocol: xterm-session\r\n\r\n");
}

TEST(Handshake, ErrorAnswers) {
  // Each body is the status's reason phrase and the newline that HandshakeError adds.
  const std::pair<http::status, const char*> cases[] = {{http::status::bad_request, "Bad Request\n"},
                                                        {http::status::method_not_allowed, "Method Not Allowed\n"},
                                                        {http::status::forbidden, "Forbidden\n"}};
  for (const auto& [status, body] : cases) {
    const auto res = HandshakeError(status, 11);
    EXPECT_EQ(res.result(), status);
    EXPECT_EQ(res.body(), body);
    EXPECT_EQ(res["Sec-Websocket-Version"], "13");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace xterm
