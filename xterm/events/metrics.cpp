/*
 * Turns reported events into counter moves, and the counters into Prometheus text. Count picks the
 * counters by which alternative the event holds and passes session steps on to CountSession.
 * MetricsText later loads the same counters one at a time and writes them through an Exposition.
 * Nothing locks the Metrics the two sides share, so a text made while events arrive may show one
 * counter of a session step moved and another not yet.
 */
#include "xterm/events/metrics.h"

namespace xterm {
namespace {

// Enough here because no counter guards other data: each addition is still atomic, so none is
// lost.
constexpr auto kRelaxed = std::memory_order_relaxed;
// The refusals that MetricsText writes. A new Refusal needs an entry here, or it would be counted
// but not shown, and a larger array in Metrics.
constexpr Refusal kRefusals[] = {Refusal::kHost, Refusal::kFailedLogins, Refusal::kLoginsWaiting,
                                 Refusal::kConnectionsFromAddress, Refusal::kConnectionsWaiting,
                                 Refusal::kSessionCap, Refusal::kSessionBusy};

void CountSession(Metrics& metrics, const SessionEvent& step) {
  switch (step.kind) {
    case SessionEvent::Kind::kStarted:
      metrics.sessionsStarted.fetch_add(1, kRelaxed);
      metrics.sessionsOpen.fetch_add(1, kRelaxed);
      break;
    case SessionEvent::Kind::kDetached:
      metrics.sessionsDetached.fetch_add(1, kRelaxed);
      break;
    case SessionEvent::Kind::kReattached:
      // After a takeover the session was not detached, so the gauge never rose for it; lowering it
      // regardless would take it from 0 to -1.
      if (step.session.detached) metrics.sessionsDetached.fetch_sub(1, kRelaxed);
      break;
    case SessionEvent::Kind::kTakenOver:
      break;
    case SessionEvent::Kind::kEnded:
      // A program can end while its session is kept without a connection; it then leaves both
      // gauges.
      if (step.session.detached) metrics.sessionsDetached.fetch_sub(1, kRelaxed);
      metrics.sessionsOpen.fetch_sub(1, kRelaxed);
      // The record holds the session's running totals, so they are added once, at its end.
      metrics.bytesIn.fetch_add(step.session.bytes.in, kRelaxed);
      metrics.bytesOut.fetch_add(step.session.bytes.out, kRelaxed);
      break;
  }
}

// One family: its help, its type, and its samples, each "{labels} value"
// or " value".
class Exposition {
 public:
  // Starts a family; the samples that follow repeat its name until the next call. Only a view of
  // the name is kept, so its characters must outlive those samples.
  Exposition& Family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
    return *this;
  }
  template <typename Number>
  Exposition& Sample(Number value, std::string_view labels = {}) {
    text_ += name_;
    text_ += labels;
    text_ += ' ';
    text_ += std::to_string(value);
    text_ += '\n';
    return *this;
  }
  // Moves the text out, which leaves the builder spent; hence it is callable only on an rvalue.
  std::string Text() && { return std::move(text_); }

 private:
  std::string_view name_;
  std::string text_;
};

}  // namespace

void Count(Metrics& metrics, const Event& event) {
  if (const auto* login = std::get_if<LoginEvent>(&event)) {
    (login->succeeded ? metrics.loginsSucceeded : metrics.loginsFailed).fetch_add(1, kRelaxed);
  } else if (const auto* refusal = std::get_if<RefusalEvent>(&event)) {
    // The enum's value is the index, from 0 for kHost to 6 for kSessionBusy, the last of the
    // array's 7 slots.
    metrics.refusals[static_cast<std::size_t>(refusal->refusal)].fetch_add(1, kRelaxed);
  } else if (const auto* step = std::get_if<SessionEvent>(&event)) {
    CountSession(metrics, *step);
  } else {
    // Only TlsFailureEvent is left here; an alternative added to Event without its own branch
    // would be counted as one too.
    metrics.tlsHandshakeFailures.fetch_add(1, kRelaxed);
  }
}

std::string MetricsText(const Metrics& metrics, std::size_t pendingChecks) {
  Exposition out;
  out.Family("xterm_server_sessions_open", "gauge", "Sessions whose shell or program runs, connected or kept.")
      .Sample(metrics.sessionsOpen.load(kRelaxed));
  out.Family("xterm_server_sessions_detached", "gauge", "Kept sessions that wait without a connection.")
      .Sample(metrics.sessionsDetached.load(kRelaxed));
  out.Family("xterm_server_sessions_started_total", "counter", "Sessions started.")
      .Sample(metrics.sessionsStarted.load(kRelaxed));
  out.Family("xterm_server_logins_total", "counter",
             "Logins that failed, and logins that opened a WebSocket, by result.")
      .Sample(metrics.loginsSucceeded.load(kRelaxed), R"({result="success"})")
      .Sample(metrics.loginsFailed.load(kRelaxed), R"({result="failure"})");
  out.Family("xterm_server_session_bytes_total", "counter",
             "Bytes relayed by sessions that have ended: in from their pages, out to them.")
      .Sample(metrics.bytesIn.load(kRelaxed), R"({direction="in"})")
      .Sample(metrics.bytesOut.load(kRelaxed), R"({direction="out"})");
  out.Family("xterm_server_pending_login_checks", "gauge", "Logins waiting for the password hashing thread.")
      .Sample(pendingChecks);
  out.Family("xterm_server_tls_handshake_failures_total", "counter", "TLS handshakes that failed.")
      .Sample(metrics.tlsHandshakeFailures.load(kRelaxed));
  out.Family("xterm_server_refusals_total", "counter",
             "Requests and connections turned away, by reason; session_cap is --max-sessions.");
  // Reasons that never occurred are written as well, with the value 0.
  for (const Refusal refusal : kRefusals) {
    out.Sample(metrics.refusals[static_cast<std::size_t>(refusal)].load(kRelaxed),
               "{reason=\"" + std::string(RefusalName(refusal)) + "\"}");
  }
  return std::move(out).Text();
}

}  // namespace xterm
