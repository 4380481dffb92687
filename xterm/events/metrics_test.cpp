/*
 * Checks the counters through the text they end up in: events go in by Count, MetricsText writes
 * them out, and Samples reads that text back into a map from name with labels to value. Values are
 * compared as strings, just as they were written. One test walks two sessions through their lives;
 * the other counts logins, refusals and a failed handshake by label.
 */
#include "xterm/events/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace xterm {
namespace {

// The samples of the exposition text, by name with labels.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with('#')) continue;
    // The value follows the last space, so a space within the labels would not split the line
    // wrongly.
    const auto space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

TEST(Metrics, SessionsMoveTheGaugesAsTheyComeDetachReturnAndGo) {
  Metrics metrics;
  SessionRecord kept, plain;
  kept.bytes = {.in = 5, .out = 700};
  plain.bytes = {.in = 1, .out = 20};
  using Kind = SessionEvent::Kind;
  // The event refers to the caller's record rather than copying it, so Count sees the flag as it
  // stands at that moment.
  const auto step = [&](Kind kind, SessionRecord& session) { Count(metrics, SessionEvent{.kind = kind, .session = session}); };
  // The reporting code sets `detached` before a detach and clears it after
  // a reattach; the counts follow from it.
  const struct {
    Kind kind;
    SessionRecord& session;
    bool detachedAfter;
    std::string open, detached, started;
  } cases[] = {
      {Kind::kStarted, kept, false, "1", "0", "1"},    {Kind::kStarted, plain, false, "2", "0", "2"},
      {Kind::kDetached, kept, true, "2", "1", "2"},    {Kind::kReattached, kept, false, "2", "0", "2"},
      {Kind::kTakenOver, kept, false, "2", "0", "2"},  {Kind::kReattached, kept, false, "2", "0", "2"},
      {Kind::kDetached, kept, true, "2", "1", "2"},    {Kind::kEnded, kept, true, "1", "0", "2"},
      {Kind::kEnded, plain, false, "0", "0", "2"},
  };
  // The cases are one running story, not independent rows: each expects the totals left by those
  // before it. The takeover with its reattach must leave the detached gauge at 0, and the end of
  // the kept session must lower both gauges, from 2 and 1 to 1 and 0.
  for (const auto& c : cases) {
    // Set before the step, while the line after the step clears it, so that a reattach from a
    // detached state is still counted with the flag set.
    if (c.kind == Kind::kDetached) c.session.detached = true;
    step(c.kind, c.session);
    c.session.detached = c.detachedAfter;
    const auto samples = Samples(MetricsText(metrics, 0));
    EXPECT_EQ(samples.at("xterm_server_sessions_open"), c.open);
    EXPECT_EQ(samples.at("xterm_server_sessions_detached"), c.detached);
    EXPECT_EQ(samples.at("xterm_server_sessions_started_total"), c.started);
  }
  // Both sessions have ended, so their bytes are summed: 5 + 1 = 6 in and 700 + 20 = 720 out. The
  // 3 is passed straight through as the pending checks.
  const auto samples = Samples(MetricsText(metrics, 3));
  EXPECT_EQ(samples.at(R"(xterm_server_session_bytes_total{direction="in"})"), "6");
  EXPECT_EQ(samples.at(R"(xterm_server_session_bytes_total{direction="out"})"), "720");
  EXPECT_EQ(samples.at("xterm_server_pending_login_checks"), "3");
}

TEST(Metrics, LoginsRefusalsAndHandshakesCountByLabel) {
  Metrics metrics;
  const auto address = boost::asio::ip::make_address("10.0.0.7");
  // One success and two failures, so that mixed-up counters would show.
  for (const bool succeeded : {true, false, false}) {
    Count(metrics, LoginEvent{.succeeded = succeeded, .user = "u", .address = address, .method = "basic", .reason = {}});
  }
  for (const Refusal refusal : {Refusal::kSessionCap, Refusal::kSessionCap, Refusal::kHost}) {
    Count(metrics, RefusalEvent{.refusal = refusal, .address = address});
  }
  Count(metrics, TlsFailureEvent{.address = address});
  const auto samples = Samples(MetricsText(metrics, 0));
  const std::map<std::string, std::string> expected = {
      {R"(xterm_server_logins_total{result="success"})", "1"},
      {R"(xterm_server_logins_total{result="failure"})", "2"},
      {R"(xterm_server_refusals_total{reason="session_cap"})", "2"},
      {R"(xterm_server_refusals_total{reason="host_not_allowed"})", "1"},
      {R"(xterm_server_refusals_total{reason="failed_logins"})", "0"},
      {R"(xterm_server_refusals_total{reason="session_busy"})", "0"},
      {"xterm_server_tls_handshake_failures_total", "1"},
  };
  // The map's at() throws for a missing sample, so the rows that expect "0" also prove that unused
  // reasons are written.
  for (const auto& [name, value] : expected) EXPECT_EQ(samples.at(name), value) << name;
}

}  // namespace
}  // namespace xterm
