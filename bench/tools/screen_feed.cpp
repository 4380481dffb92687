// How fast a screen model takes a shell's output, and what one costs in
// memory with a full scrollback.
//   screen_feed [MEGABYTES]   (25 by default)
// Prints MB/s of Feed for `seq`-like and for coloured output, in 4 KiB
// pieces as the server reads them, and the heap bytes of one model at
// 80x24 and 200x50 once those outputs have filled its scrollback.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "xterm/screen/screen_model.h"

namespace {

// What the terminal side sees of `seq 1 N`: numbers, one a line, with CR LF.
std::string Seq(std::size_t bytes) {
  std::string text;
  for (long n = 1; text.size() < bytes; ++n) text += std::to_string(n) + "\r\n";
  return text;
}

// Like `ls --color` and a compiler's diagnostics: short runs of SGR-coloured
// words on lines of about 60-100 columns.
std::string Coloured(std::size_t bytes) {
  static constexpr std::string_view kWords[] = {
      "\x1b[01;34mdirectory\x1b[0m", "\x1b[01;32mscript.sh\x1b[0m", "plain.txt",
      "\x1b[38;5;208mwarning:\x1b[0m", "\x1b[1;31merror:\x1b[0m", "\x1b[48;2;30;30;60m highlighted \x1b[0m",
      "some", "ordinary", "words"};
  std::string text;
  for (std::size_t n = 0; text.size() < bytes; ++n) {
    for (std::size_t w = 0; w < 9; ++w) (text += kWords[(n + w * 7) % 9]) += "  ";
    text += "\r\n";
  }
  return text;
}

double FeedRate(const std::string& text) {
  xterm::ScreenModel model(80, 24);
  constexpr std::size_t kRead = 4096;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < text.size(); at += kRead) model.Feed(std::string_view(text).substr(at, kRead));
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  return text.size() / 1e6 / seconds.count();
}

std::size_t HeapInUse() { return mallinfo2().uordblks; }

std::size_t ModelBytes(int cols, int rows, const std::string& text) {
  const std::size_t before = HeapInUse();
  xterm::ScreenModel model(cols, rows);
  model.Feed(text);
  return HeapInUse() - before;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 25;
  const std::string seq = Seq(megabytes * 1000 * 1000);
  const std::string coloured = Coloured(megabytes * 1000 * 1000);
  std::printf("feed seq       %7.1f MB/s (%zu bytes)\n", FeedRate(seq), seq.size());
  std::printf("feed coloured  %7.1f MB/s (%zu bytes)\n", FeedRate(coloured), coloured.size());

  // 1,500 lines fill a scrollback of 1,000 at either height.
  const std::string seqLines = Seq(1500 * 6);
  const std::string colouredLines = Coloured(1500 * 200);
  const std::string idle = "$ ";
  for (const auto& [cols, rows] : {std::pair{80, 24}, std::pair{200, 50}}) {
    std::printf("memory %dx%d: empty %zu bytes, seq %zu bytes, coloured %zu bytes\n", cols, rows,
                ModelBytes(cols, rows, idle), ModelBytes(cols, rows, seqLines), ModelBytes(cols, rows, colouredLines));
  }
}
