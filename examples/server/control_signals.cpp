/*
 * Blocks three signals and lets a coroutine read them as records from a descriptor, so
 * construction must succeed before Next is awaited.
 */
#include "examples/server/control_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

namespace xterm {

namespace {

sigset_t Signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

}  // namespace

ControlSignals::ControlSignals(boost::asio::io_context& loop) : descriptor_(loop) {
  const sigset_t set = Signals();
  // Blocking comes first, since an unblocked signal would take its default action instead of
  // waiting for the descriptor.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd >= 0) descriptor_.assign(fd);
}

boost::asio::awaitable<int> ControlSignals::Next() {
  signalfd_siginfo info{};
  // A signalfd gives whole records, one per read of this size.
  auto [ec, n] = co_await descriptor_.async_read_some(boost::asio::buffer(&info, sizeof info),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
  // No signal has number 0, so a caller can loop until it gets one.
  co_return ec || n != sizeof info ? 0 : static_cast<int>(info.ssi_signo);
}

}  // namespace xterm
