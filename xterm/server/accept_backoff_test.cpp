/*
 * Checks the sequence of waits, the wording of the retry line and the sorting of errors by plain
 * calls, with no socket and no sleeping involved.
 */
#include "xterm/server/accept_backoff.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <regex>

namespace xterm {
namespace {

using std::chrono::milliseconds;

TEST(AcceptBackoff, DoublesFrom5msTo1sAndStartsOverAfterSuccess) {
  AcceptBackoff backoff;
  // The second 1000 shows that the wait stays at its cap.
  const long expected[] = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000};
  for (const long ms : expected) EXPECT_EQ(backoff.Next(), milliseconds(ms));
  backoff.Reset();
  EXPECT_EQ(backoff.Next(), milliseconds(5));
}

TEST(AcceptBackoff, RetryLineNamesErrorAndWait) {
  const auto now = std::chrono::system_clock::now();
  const std::string line = AcceptRetryLine(now, "Too many open files", milliseconds(5));
  // The stamp is local time from the current clock, so its digits are matched by shape, not by
  // value.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: )"
                                                R"(Too many open files; retrying in 5ms)")))
      << line;
  EXPECT_TRUE(AcceptRetryLine(now, "x", milliseconds(1000)).ends_with("retrying in 1s"));
  EXPECT_TRUE(AcceptRetryLine(now, "x", milliseconds(640)).ends_with("retrying in 640ms"));
}

TEST(AcceptBackoff, OnlyResourceShortagesAreTemporary) {
  namespace error = boost::asio::error;
  EXPECT_TRUE(IsTemporaryAcceptError(error::no_descriptors));
  EXPECT_TRUE(IsTemporaryAcceptError(error::no_buffer_space));
  EXPECT_TRUE(IsTemporaryAcceptError(error::no_memory));
  EXPECT_TRUE(IsTemporaryAcceptError(boost::system::error_code(ENFILE, boost::system::system_category())));
  // On POSIX both are system errors too, so they pass the category check and are refused by the
  // switch's default.
  EXPECT_FALSE(IsTemporaryAcceptError(error::bad_descriptor));
  EXPECT_FALSE(IsTemporaryAcceptError(error::operation_aborted));
}

}  // namespace
}  // namespace xterm
