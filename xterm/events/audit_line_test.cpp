#include "xterm/events/audit_line.h"

#include <gtest/gtest.h>

#include "xterm/base/json_string.h"

namespace xterm {
namespace {

using std::chrono::milliseconds;

TEST(AuditLine, WritesEachEventWithItsFields) {
  // 2027-01-03T02:10:00.042Z
  const auto wall = std::chrono::system_clock::time_point(milliseconds(1798942200042));
  const auto now = std::chrono::steady_clock::now();
  SessionRecord session{.id = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
                        .user = "bob\"",
                        .address = boost::asio::ip::make_address("2001:db8::1"),
                        .pid = 4242,
                        .program = "/bin/bash",
                        .started = now - milliseconds(61'005),
                        .bytes = {.in = 12, .out = 3400}};
  SessionRecord anonymous = session;
  anonymous.user.clear();
  const std::string head = R"({"time":"2027-01-03T02:10:00.042Z",)";
  const std::string fields = R"("session":"0123456789abcdef","user":"bob\"","address":"2001:db8::1")";
  const struct {
    Event event;
    std::string line;
  } cases[] = {
      {LoginEvent{.succeeded = true, .user = "alice", .address = boost::asio::ip::make_address("10.0.0.7"),
                  .method = "basic", .reason = "ignored on success"},
       R"("event":"login","result":"success","user":"alice","address":"10.0.0.7","method":"basic"})"},
      {LoginEvent{.succeeded = false, .user = "al\nice", .address = boost::asio::ip::make_address("10.0.0.7"),
                  .method = "header", .reason = "untrusted peer"},
       R"("event":"login","result":"failure","user":"al\nice","address":"10.0.0.7","method":"header","reason":"untrusted peer"})"},
      {RefusalEvent{.refusal = Refusal::kFailedLogins, .address = boost::asio::ip::make_address("::1")},
       R"("event":"refused","status":429,"reason":"failed_logins","address":"::1"})"},
      {RefusalEvent{.refusal = Refusal::kSessionCap, .address = boost::asio::ip::make_address("10.0.0.7")},
       R"("event":"refused","status":503,"reason":"session_cap","address":"10.0.0.7"})"},
      {SessionEvent{.kind = SessionEvent::Kind::kStarted, .session = session},
       R"("event":"session_start",)" + fields + R"(,"pid":4242,"program":"/bin/bash"})"},
      {SessionEvent{.kind = SessionEvent::Kind::kStarted, .session = anonymous},
       R"("event":"session_start","session":"0123456789abcdef","address":"2001:db8::1","pid":4242,"program":"/bin/bash"})"},
      {SessionEvent{.kind = SessionEvent::Kind::kDetached, .session = session},
       R"("event":"session_detach",)" + fields + "}"},
      {SessionEvent{.kind = SessionEvent::Kind::kReattached, .session = session},
       R"("event":"session_reattach",)" + fields + "}"},
      {SessionEvent{.kind = SessionEvent::Kind::kTakenOver, .session = session},
       R"("event":"session_takeover",)" + fields + "}"},
      {SessionEvent{.kind = SessionEvent::Kind::kEnded, .session = session, .status = 3},
       R"("event":"session_end",)" + fields +
           R"(,"pid":4242,"program":"/bin/bash","duration":61.005,"bytes_in":12,"bytes_out":3400,"exit_status":3})"},
      {SessionEvent{.kind = SessionEvent::Kind::kEnded, .session = session, .status = 0, .signal = 9},
       R"("event":"session_end",)" + fields +
           R"(,"pid":4242,"program":"/bin/bash","duration":61.005,"bytes_in":12,"bytes_out":3400,"signal":9})"},
  };
  for (const auto& c : cases) EXPECT_EQ(AuditLine(c.event, wall, now), head + c.line + "\n");
  // Scanners fail handshakes all day: that is for the metrics alone.
  EXPECT_EQ(AuditLine(TlsFailureEvent{.address = boost::asio::ip::make_address("10.0.0.7")}, wall, now), "");
}

TEST(AuditLine, CutsUserNamesAt256BytesAndMarksTheCut) {
  const auto wall = std::chrono::system_clock::time_point(milliseconds(1798942200042));
  const auto now = std::chrono::steady_clock::now();
  const std::string a(256, 'a');
  const std::string cut = R"(,"user_truncated":true)";
  const struct {
    std::string user;
    std::string written;  // the user field and what follows it, up to the address
  } cases[] = {
      {a, R"("user":")" + a + R"(")"},
      {a + "b", R"("user":")" + a + R"(")" + cut},
      {std::string(3000, 'a'), R"("user":")" + a + R"(")" + cut},
      // A character across the cut goes whole: "\xc3\xa9" is byte 256 and 257.
      {a.substr(1) + "\xc3\xa9", R"("user":")" + a.substr(1) + R"(")" + cut},
      {a.substr(2) + "\xe2\x82\xac", R"("user":")" + a.substr(2) + R"(")" + cut},
      {a.substr(1) + "\xc3\xa9" + "b", R"("user":")" + a.substr(1) + R"(")" + cut},
      {a.substr(2) + "\xc3\xa9", R"("user":")" + a.substr(2) + "\xc3\xa9" + R"(")"},
      // So does an ill-formed part, as one U+FFFD.
      {a.substr(1) + "\xe2\x82" + "b", R"("user":")" + a.substr(1) + R"(")" + cut},
      {a.substr(3) + "\xe2\x82" + "bb", R"("user":")" + a.substr(3) + "\xef\xbf\xbd" + "b" + R"(")" + cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.size());
    const LoginEvent login{.succeeded = false, .user = c.user, .address = boost::asio::ip::make_address("10.0.0.7"),
                           .method = "basic", .reason = "bad credentials"};
    EXPECT_EQ(AuditLine(login, wall, now),
              R"({"time":"2027-01-03T02:10:00.042Z","event":"login","result":"failure",)" + c.written +
                  R"(,"address":"10.0.0.7","method":"basic","reason":"bad credentials"})" + "\n");
    SessionRecord session;
    session.user = c.user;
    session.address = boost::asio::ip::make_address("10.0.0.7");
    const std::string detached =
        AuditLine(SessionEvent{.kind = SessionEvent::Kind::kDetached, .session = session}, wall, now);
    EXPECT_TRUE(detached.ends_with("," + c.written + R"(,"address":"10.0.0.7"})" + "\n")) << detached;
  }
}

}  // namespace
}  // namespace xterm
