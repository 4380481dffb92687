// An anchor for a terminal server's throughput: the least a relay can do. A
// child cats a file to the terminal side of a fresh pty; this process reads
// the master in batches (one blocking read, then reads that do not wait,
// until the batch is full or the pty is empty) and writes each batch to a
// loopback TCP connection, whose other end a thread reads and discards.
// Timed until the reader has seen the last byte. Prints JSON.
//   bare_relay FILE [BATCH_KIB]   (BATCH_KIB 32 by default)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

int Fail(const char* what) {
  std::printf("{\"error\": \"%s\"}\n", what);
  return 1;
}

// Writes all of `size` bytes; false when the connection failed.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bare_relay FILE [BATCH_KIB]\n");
    return 2;
  }
  const size_t batch = (argc == 3 ? std::strtoul(argv[2], nullptr, 10) : 32) * 1024;
  struct stat st{};
  if (::stat(argv[1], &st) != 0) return Fail("no file");
  if (batch == 0) return Fail("batch of 0");

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Fail("no loopback listener");
  }
  unsigned long long received = 0;
  std::thread reader([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    std::vector<char> sink(256 * 1024);
    for (;;) {
      const ssize_t n = ::read(fd, sink.data(), sink.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received += static_cast<unsigned long long>(n);
    }
    ::close(fd);
  });
  const int connection = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  if (connection < 0) {
    reader.join();
    return Fail("accept failed");
  }
  const int one = 1;
  ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const auto start = std::chrono::steady_clock::now();
  int master = -1;
  // forkpty gives the child the terminal side as stdio with default termios
  // (onlcr on), as a shell's terminal has.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return Fail("forkpty failed");
  if (pid == 0) {
    ::execlp("cat", "cat", argv[1], static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  std::vector<char> buffer(batch);
  unsigned long long reads = 0, batches = 0;
  bool ended = false;
  while (!ended) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) break;
    size_t filled = 0;
    while (filled < batch) {
      const ssize_t n = ::read(master, buffer.data() + filled, batch - filled);
      if (n > 0) {
        filled += static_cast<size_t>(n);
        ++reads;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // EAGAIN: the pty is empty for now; EIO: cat has exited.
        ended = n == 0 || errno != EAGAIN;
        break;
      }
    }
    if (filled > 0) {
      ++batches;
      if (!WriteAll(connection, buffer.data(), filled)) break;
    }
  }
  ::shutdown(connection, SHUT_WR);
  reader.join();
  const auto end = std::chrono::steady_clock::now();
  ::close(connection);
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(end - start).count();
  std::printf(
      "{\"mbps\": %.6g, \"seconds\": %.6g, \"file_bytes\": %lld, \"received_bytes\": %llu, \"batch_bytes\": %zu, "
      "\"reads\": %llu, \"batches\": %llu}\n",
      st.st_size / 1e6 / seconds, seconds, static_cast<long long>(st.st_size), received, batch, reads, batches);
  return 0;
}
