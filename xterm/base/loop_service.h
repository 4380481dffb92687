#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace xterm {

/// State that each event loop keeps for itself, such as the sessions it
/// serves: an Asio service of the loop's io_context, made on first use and
/// touched only on that loop's thread, so it needs no lock. `Derived` is the
/// class that derives from it.
template <typename Derived>
class LoopService : public boost::asio::execution_context::service {
 public:
  using key_type = Derived;
  static inline boost::asio::execution_context::id id;

  explicit LoopService(boost::asio::execution_context& context) : service(context) {}

  /// The one of the loop that runs `executor`.
  static Derived& Of(const boost::asio::any_io_executor& executor) {
    return boost::asio::use_service<Derived>(boost::asio::query(executor, boost::asio::execution::context));
  }

 private:
  void shutdown() override {}
};

}  // namespace xterm
