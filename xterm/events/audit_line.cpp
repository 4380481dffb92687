#include "xterm/events/audit_line.h"

#include <concepts>
#include <cstdio>
#include <ctime>

#include "xterm/base/json_string.h"
#include "xterm/base/utf8.h"

namespace xterm {
namespace {

// "2027-01-03T02:10:00.123Z"
std::string TimeText(std::chrono::system_clock::time_point wall) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

// The most of a user name that a line holds: a failed login may name
// anything, and a name that long is an attack, not an account.
constexpr std::size_t kMostUserBytes = 256;

// Builds the object field by field, commas and quotes in one place.
class JsonObject {
 public:
  JsonObject& Text(std::string_view name, std::string_view value) {
    Name(name);
    AppendJsonString(text_, value);
    return *this;
  }
  template <std::integral Integer>
  JsonObject& Number(std::string_view name, Integer value) {
    Name(name);
    text_ += std::to_string(value);
    return *this;
  }
  JsonObject& Raw(std::string_view name, std::string_view json) {
    Name(name);
    text_ += json;
    return *this;
  }
  // The "user" field: the name, or as many of its first kMostUserBytes
  // bytes as end between characters (or ill-formed parts), and
  // "user_truncated":true after it.
  JsonObject& User(std::string_view user) {
    if (user.size() <= kMostUserBytes) return Text("user", user);
    std::size_t kept = 0;
    while (true) {
      const std::size_t next = kept + NextUtf8Sequence(user.substr(kept)).size;
      if (next > kMostUserBytes) break;
      kept = next;
    }
    return Text("user", user.substr(0, kept)).Raw("user_truncated", "true");
  }
  std::string Line() && { return std::move(text_) + "}\n"; }

 private:
  void Name(std::string_view name) {
    text_ += text_.size() > 1 ? "," : "";
    AppendJsonString(text_, name);
    text_ += ':';
  }
  std::string text_ = "{";
};

std::string_view SessionEventName(SessionEvent::Kind kind) {
  switch (kind) {
    case SessionEvent::Kind::kStarted: return "session_start";
    case SessionEvent::Kind::kDetached: return "session_detach";
    case SessionEvent::Kind::kReattached: return "session_reattach";
    case SessionEvent::Kind::kTakenOver: return "session_takeover";
    case SessionEvent::Kind::kEnded: return "session_end";
  }
  return "session";
}

// Seconds with milliseconds, "12.345".
std::string Seconds(std::chrono::steady_clock::duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  return text;
}

}  // namespace

std::string AuditLine(const Event& event, std::chrono::system_clock::time_point wall,
                      std::chrono::steady_clock::time_point now) {
  if (std::holds_alternative<TlsFailureEvent>(event)) return {};
  JsonObject line;
  line.Text("time", TimeText(wall));
  if (const auto* login = std::get_if<LoginEvent>(&event)) {
    line.Text("event", "login")
        .Text("result", login->succeeded ? "success" : "failure")
        .User(login->user)
        .Text("address", login->address.to_string())
        .Text("method", login->method);
    if (!login->succeeded) line.Text("reason", login->reason);
  } else if (const auto* refusal = std::get_if<RefusalEvent>(&event)) {
    line.Text("event", "refused")
        .Number("status", RefusalStatus(refusal->refusal))
        .Text("reason", RefusalName(refusal->refusal))
        .Text("address", refusal->address.to_string());
  } else {
    const auto& step = std::get<SessionEvent>(event);
    const SessionRecord& session = step.session;
    line.Text("event", SessionEventName(step.kind)).Text("session", session.id.Text());
    if (!session.user.empty()) line.User(session.user);
    line.Text("address", session.address.to_string());
    if (step.kind == SessionEvent::Kind::kStarted || step.kind == SessionEvent::Kind::kEnded) {
      line.Number("pid", session.pid).Text("program", session.program);
    }
    if (step.kind == SessionEvent::Kind::kEnded) {
      line.Raw("duration", Seconds(now - session.started))
          .Number("bytes_in", session.bytes.in)
          .Number("bytes_out", session.bytes.out);
      if (step.signal != 0) {
        line.Number("signal", step.signal);
      } else {
        line.Number("exit_status", step.status);
      }
    }
  }
  return std::move(line).Line();
}

}  // namespace xterm
