#include "xterm/pty/shell_process.h"

#include <gtest/gtest.h>

TEST(ShellProcess, Placeholder) { EXPECT_EQ(xterm::ChooseShell("").first, "sh"); }
