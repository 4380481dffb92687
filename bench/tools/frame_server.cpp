// A stand-in server that does nothing but write pre-made 1024-byte text
// frames, to measure the client's own ceiling. It speaks just enough of the
// terminal protocol for the client's throughput run: a "$ " prompt, then on
// the first input line that ends in CR, the size of FILE in 1024-byte frames
// and a last frame holding MARKER.
//   frame_server PORT FILE MARKER
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string Frame(const std::string& payload) {
  std::string f;
  f += '\x81';
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  return f + payload;
}

// Reads masked client frames until one whose payload holds a CR.
bool WaitForLine(int fd, std::string& in) {
  for (;;) {
    while (in.size() >= 6) {
      size_t len = static_cast<uint8_t>(in[1]) & 0x7f, h = 6;
      if (len == 126) {
        if (in.size() < 8) break;
        len = (size_t(uint8_t(in[2])) << 8) | uint8_t(in[3]);
        h = 8;
      }
      if (in.size() < h + len) break;
      bool cr = false;
      for (size_t i = 0; i < len; ++i) cr |= (in[h + i] ^ in[h - 4 + (i & 3)]) == '\r';
      in.erase(0, h + len);
      if (cr) return true;
    }
    char buf[4096];
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    in.append(buf, static_cast<size_t>(r));
  }
}

void Serve(int fd, size_t bytes, const std::string& marker, const std::string& batch, size_t per_batch) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return;
    in.append(buf, static_cast<size_t>(r));
  }
  in.erase(0, in.find("\r\n\r\n") + 4);
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n" + Frame("$ ");
  if (!WriteAll(fd, head.data(), head.size())) return;
  while (WaitForLine(fd, in)) {
    size_t frames = (bytes + 1023) / 1024;
    for (size_t sent = 0; sent < frames; sent += per_batch) {
      size_t n = std::min(per_batch, frames - sent);
      if (!WriteAll(fd, batch.data(), n * (batch.size() / per_batch))) return;
    }
    std::string last = Frame(marker + "\r\n");
    if (!WriteAll(fd, last.data(), last.size())) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: frame_server PORT FILE MARKER\n");
    return 2;
  }
  struct stat st{};
  if (::stat(argv[2], &st) != 0) return 1;
  std::string payload;
  for (int i = 0; i < 1024; ++i) payload += (i % 80 == 79) ? '\n' : static_cast<char>('a' + i % 26);
  constexpr size_t kPerBatch = 64;
  std::string batch;
  for (size_t i = 0; i < kPerBatch; ++i) batch += Frame(payload);

  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 16) != 0) return 1;
  for (;;) {
    int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Serve(fd, static_cast<size_t>(st.st_size), argv[3], batch, kPerBatch);
    ::close(fd);
  }
}
