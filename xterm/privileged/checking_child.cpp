#include "xterm/privileged/checking_child.h"

#include <openssl/crypto.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "xterm/privileged/packet_socket.h"

namespace xterm {
namespace {

using Clock = std::chrono::steady_clock;

/// `text` cut and with its unprintable bytes replaced, for one log line.
std::string Printable(const std::string& text) {
  std::string shown = text.substr(0, 64);
  for (char& c : shown) c = c < 0x20 || c == 0x7f ? '?' : c;
  return shown;
}

/// Sleeps until `deadline` of the steady clock.
void SleepUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  timespec wait{static_cast<time_t>(seconds.count()),
                static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
  while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

/// The child's whole life: the check, the floor on a failure, one packet
/// with the user's name (empty for none).
[[noreturn]] void Check(const PamPolicy& policy, Authenticate asked, Clock::duration failureFloor, int report) {
  const Clock::time_point began = Clock::now();
  PamVerdict verdict = CheckPassword(policy, asked.user, asked.password, asked.host);
  OPENSSL_cleanse(asked.password.data(), asked.password.size());
  if (!verdict.user) {
    // Only a right password reaches these reasons, which the network
    // process never hears: PAM logs the others itself.
    if (verdict.passwordRight) {
      std::fprintf(stderr, "xterm-server helper: %s gave the right password but is refused: %s\n",
                   Printable(asked.user).c_str(), verdict.reason.c_str());
    }
    SleepUntil(began + failureFloor);
  }
  SendPacket(report, verdict.user.value_or(std::string()));
  ::_exit(0);
}

}  // namespace

std::optional<CheckingChild> CheckingChild::Start(const PamPolicy& policy, const Authenticate& asked,
                                                  Clock::duration failureFloor) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  UniqueFd mine(pair[0]), theirs(pair[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    mine.Reset();
    Check(policy, asked, failureFloor, theirs.Get());
  }
  return CheckingChild(pid, std::move(mine));
}

CheckingChild::CheckingChild(CheckingChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), verdict_(std::move(other.verdict_)) {}

CheckingChild::~CheckingChild() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<std::string> CheckingChild::Finish() {
  std::optional<Packet> report = ReceivePacket(verdict_.Get(), kMostHelperPacket);
  verdict_.Reset();
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A child that ended without a word, or said nothing whole, proved nobody.
  if (!report || report->cut || report->bytes.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return std::move(report->bytes);
}

}  // namespace xterm
