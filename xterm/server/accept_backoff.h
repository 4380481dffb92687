#pragma once

#include <chrono>
#include <string>
#include <boost/system/error_code.hpp>

namespace xterm {

/// The wait between retries after temporary accept failures: 5 ms, doubling
/// up to 1 s, and back to 5 ms after a successful accept.
class AcceptBackoff {
 public:
  std::chrono::milliseconds Next();
  void Reset() { delay_ = {}; }

 private:
  std::chrono::milliseconds delay_{};
};

/// True for accept failures that pass when resources free up (out of
/// descriptors or memory); serving goes on after those.
bool IsTemporaryAcceptError(const boost::system::error_code& ec);

/// The line written to standard error before a retry, without its newline:
/// "YYYY/MM/DD hh:mm:ss http: Accept error: ERROR; retrying in 5ms".
std::string AcceptRetryLine(std::chrono::system_clock::time_point now, const std::string& error,
                            std::chrono::milliseconds wait);

}  // namespace xterm
