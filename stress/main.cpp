// Load and fault tests against the server executable run as its own process.
//   stress_tests [gtest options] [--server PATH]
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "stress/server_under_test.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  xterm::stress::serverPath = XTERM_SERVER_PATH;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--server") xterm::stress::serverPath = argv[i + 1];
  }

  // Orphaned commands of killed shells come back to us, not to init, so
  // that they can be found and reaped.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // A TLS client's write to a server that went away must fail, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  // Hundreds of sessions take a descriptor each on this side.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  // Shells read this HOME's .bashrc: a plain prompt and no history file.
  char home[] = "/tmp/xterm-stress-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  xterm::stress::quietHome = home;
  std::ofstream(std::string(home) + "/.bashrc") << "PS1='$ '\nunset HISTFILE PROMPT_COMMAND\n";

  const int result = RUN_ALL_TESTS();
  std::filesystem::remove_all(home);
  return result;
}
