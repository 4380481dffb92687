/*
 * Decides which accept errors are worth a retry, yields a growing wait for the next one, and words
 * the log line that reports error and wait.
 */
#include "xterm/server/accept_backoff.h"

#include <cerrno>
#include <ctime>

namespace xterm {

std::chrono::milliseconds AcceptBackoff::Next() {
  using std::chrono::milliseconds;
  // Zero is the state before the first wait and after Reset, hence 5; 640 doubles to 1280 and is
  // cut to 1000.
  delay_ = delay_ == milliseconds{} ? milliseconds{5} : std::min(delay_ * 2, milliseconds{1000});
  return delay_;
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  // An equal number in another category means another error.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

std::string AcceptRetryLine(std::chrono::system_clock::time_point now, const std::string& error,
                            std::chrono::milliseconds wait) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // 1000 gives "1s", while 1500 would stay "1500ms".
  const std::string delay =
      wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + "s" : std::to_string(wait.count()) + "ms";
  return std::string(stamp) + " http: Accept error: " + error + "; retrying in " + delay;
}

}  // namespace xterm
