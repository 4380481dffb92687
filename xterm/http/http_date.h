#pragma once

#include <chrono>
#include <string>

namespace xterm {

/// `when` in the form HTTP's Date header takes: "Tue, 15 Dec 2026 07:54:12 GMT".
std::string HttpDate(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

}  // namespace xterm
