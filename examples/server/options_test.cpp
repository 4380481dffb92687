#include "examples/server/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace xterm {
namespace {

Options Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "xterm-server");
  return ParseOptions(static_cast<int>(args.size()), args.data());
}

TEST(ParseOptions, AcceptsEachSpellingOfPort) {
  struct Case {
    std::vector<const char*> args;
    int port;
  };
  const Case cases[] = {
      {{}, 23341},
      {{"--port", "9000"}, 9000},
      {{"--port=9000"}, 9000},
      {{"-port", "9000"}, 9000},
      {{"-port=0"}, 0},
      {{"--port", "65535", "extra"}, 65535},
      {{"--", "--port", "1"}, 23341},
  };
  for (const auto& c : cases) {
    const Options options = Parse(c.args);
    EXPECT_FALSE(options.exitCode.has_value()) << options.message;
    EXPECT_EQ(options.port, c.port);
  }
}

TEST(ParseOptions, RejectsMalformedCommandLines) {
  const std::vector<const char*> cases[] = {
      {"--port"}, {"--port", "x"}, {"--port=65536"}, {"--port=-1"}, {"--port="}, {"--port", "80x"}, {"--verbose"},
  };
  for (const auto& args : cases) {
    const Options options = Parse(args);
    ASSERT_TRUE(options.exitCode.has_value());
    EXPECT_EQ(*options.exitCode, 2);
    EXPECT_NE(options.message.find("Usage:"), std::string::npos);
  }
}

TEST(ParseOptions, HelpPrintsUsage) {
  for (const char* flag : {"-h", "--help", "-help"}) {
    const Options options = Parse({flag});
    ASSERT_TRUE(options.exitCode.has_value());
    EXPECT_EQ(*options.exitCode, 0);
    EXPECT_NE(options.message.find("http server port"), std::string::npos);
  }
}

}  // namespace
}  // namespace xterm
