#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xterm/base/wake_up_timer.h"

namespace xterm {

/// True when the query of the /ws request asks for flow control: one of its
/// '&'-separated parameters is exactly "flow=1".
bool AsksForFlowControl(std::string_view query);

/// How many output frames may wait for the client's acknowledgement. A
/// client that asked for flow control acknowledges the frames its terminal
/// has processed; while a window's worth is unacknowledged the pump stops
/// reading the terminal, so a flood cannot queue megabytes between the
/// shell and the screen, and an interrupt shows its prompt soon. For any
/// other client the window never closes.
class OutputWindow {
 public:
  /// Frames of at most 1024 bytes, so a window holds at most 256 KiB.
  static constexpr std::size_t kFrames = 256;

  OutputWindow(const boost::asio::any_io_executor& executor, bool limited);

  /// Frames that may go out now.
  std::size_t Room() const;
  /// Counts frames that went out.
  void Sent(std::size_t frames);
  /// Counts frames the client has processed; more than are outstanding
  /// empties the window, and a count below 1 does nothing.
  void Acknowledged(std::int64_t frames);
  /// Waits until there is room; false once the window is closed.
  boost::asio::awaitable<bool> WaitForRoom();
  /// Ends every wait and leaves no room, for the end of the connection.
  void Close();

 private:
  WakeUpTimer wake_;
  std::size_t outstanding_ = 0;  ///< frames sent and not acknowledged
  bool limited_;
  bool closed_ = false;
};

}  // namespace xterm
