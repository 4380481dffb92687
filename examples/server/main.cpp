#include "xterm/server/file_tree.h"

int main() { return xterm::staticFiles.empty() ? 1 : 0; }
