#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "xterm/base/wake_up_timer.h"
#include "xterm/websocket/frame.h"

namespace xterm {

/// How much output may wait for the client's acknowledgement. A client that
/// asked for flow control acknowledges the frames its terminal has
/// processed; while a window's worth is unacknowledged (kFrames frames, or
/// kBytes bytes in them) the pump stops reading the terminal, so a flood
/// cannot queue megabytes between the shell and the screen, and an
/// interrupt shows its prompt soon. The client counts frames only: the
/// window remembers how many bytes each batch of frames held. For any other
/// client the window never closes.
class OutputWindow {
 public:
  static constexpr std::size_t kFrames = 256;
  /// As much as kFrames frames of at most 1024 bytes hold.
  static constexpr std::size_t kBytes = kFrames * kMaxFramePayload;

  OutputWindow(const boost::asio::any_io_executor& executor, bool limited);

  /// Frames of at most kMaxFramePayload bytes that may go out now.
  std::size_t Room() const;
  /// Counts `frames` frames that went out with `bytes` of payload in all.
  void Sent(std::size_t frames, std::size_t bytes);
  /// Counts frames that went out, each as a full frame of kMaxFramePayload.
  void Sent(std::size_t frames) { Sent(frames, frames * kMaxFramePayload); }
  /// Counts frames the client has processed, oldest first; more than are
  /// outstanding empties the window, and a count below 1 does nothing.
  void Acknowledged(std::int64_t frames);
  /// Waits until there is room; false once the window is closed.
  boost::asio::awaitable<bool> WaitForRoom();
  /// Ends every wait and leaves no room, for the end of the connection.
  void Close();

 private:
  /// Frames that went out together, and their bytes; a batch acknowledged
  /// in part gives back its bytes in proportion.
  struct Batch {
    std::size_t frames;
    std::size_t bytes;
  };

  WakeUpTimer wake_;
  std::vector<Batch> batches_;   ///< unacknowledged, oldest first
  std::size_t outstanding_ = 0;  ///< frames sent and not acknowledged
  std::size_t bytes_ = 0;        ///< the bytes in them
  bool limited_;
  bool closed_ = false;
};

}  // namespace xterm
