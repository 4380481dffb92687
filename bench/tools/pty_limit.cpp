// The physical ceiling for a terminal server's throughput: a child cats a
// file to the terminal side of a fresh pty while this process reads the
// master in 1024-byte reads, as a server's pump does. Prints JSON.
//   pty_limit FILE
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pty_limit FILE\n");
    return 2;
  }
  struct stat st{};
  if (::stat(argv[1], &st) != 0) {
    std::printf("{\"error\": \"no file\"}\n");
    return 1;
  }
  int master = -1;
  auto t0 = std::chrono::steady_clock::now();
  // forkpty gives the child the terminal side as stdio with default termios
  // (onlcr on), as a shell's terminal has.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    std::printf("{\"error\": \"forkpty failed\"}\n");
    return 1;
  }
  if (pid == 0) {
    ::execlp("cat", "cat", argv[1], static_cast<char*>(nullptr));
    ::_exit(127);
  }
  char buf[1024];
  unsigned long long bytes = 0, reads = 0;
  for (;;) {
    ssize_t r = ::read(master, buf, sizeof buf);
    if (r > 0) {
      bytes += static_cast<unsigned long long>(r);
      ++reads;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once cat has exited and the terminal side is closed
    }
  }
  auto t1 = std::chrono::steady_clock::now();
  int status = 0;
  ::waitpid(pid, &status, 0);
  double secs = std::chrono::duration<double>(t1 - t0).count();
  std::printf("{\"mbps\": %.6g, \"seconds\": %.6g, \"file_bytes\": %lld, \"reads\": %llu, \"mean_message_bytes\": %.6g}\n",
              st.st_size / 1e6 / secs, secs, static_cast<long long>(st.st_size), reads,
              reads ? double(bytes) / double(reads) : 0.0);
  return 0;
}
