#pragma once

// A blocking WebSocket client for tests, speaking raw frames so that tests
// can also send what a well-behaved client never would, over plain TCP or
// over TLS.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xterm::testing {

// How long a test waits for what should come at once. A shell's start-up
// files and prompt hooks can take seconds on a loaded machine; only a
// failing test ever waits this long.
inline constexpr std::chrono::seconds kPatience{30};

struct ReceivedFrame {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::string payload;
};

class TestClient {
 public:
  explicit TestClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  ~TestClient() { Close(); }

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  /// Ends the connection. Over TLS no close_notify goes out first.
  void Close() {
    if (ssl_) ::SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  /// Speaks TLS from here on: runs the client side of the handshake within
  /// `limit`. The socket turns non-blocking, so that no TLS read or write can
  /// wait past a deadline. TLS writes can raise SIGPIPE: the caller ignores it.
  bool StartTls(SSL_CTX* context, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    ssl_ = ::SSL_new(context);
    if (!ssl_ || ::SSL_set_fd(ssl_, fd_) != 1) return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int n; (n = ::SSL_connect(ssl_)) != 1;) {
      if (!Wait(Needs(n), until)) return false;
    }
    return true;
  }

  void SendRaw(std::string_view bytes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bytes.empty()) {
      if (ssl_) {
        const int n = ::SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX)));
        if (n > 0) {
          bytes.remove_prefix(static_cast<size_t>(n));
        } else if (!Wait(Needs(n), until)) {
          return;
        }
        continue;
      }
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  /// Sends the upgrade request for `target` with `extra` header lines and
  /// gives the reply head (up to and including the blank line).
  std::string Handshake(const std::string& extra = "", const std::string& method = "GET",
                        const std::string& target = "/ws") {
    SendRaw(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
            extra + "\r\n");
    return ReadHead();
  }

  std::string ReadHead() {
    deadline_ = std::chrono::steady_clock::now() + kPatience;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ReadExact(&c, 1)) head += c;
    return head;
  }

  /// A masked frame with the given first byte (FIN, RSV and opcode bits).
  static std::string Frame(std::uint8_t first, std::string_view payload, bool masked = true) {
    std::string frame(1, static_cast<char>(first));
    const std::uint8_t maskBit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
      frame += static_cast<char>(maskBit | payload.size());
    } else if (payload.size() <= 0xFFFF) {
      frame += static_cast<char>(maskBit | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xFF);
    } else {
      frame += static_cast<char>(maskBit | 127);
      for (int i = 7; i >= 0; --i) frame += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) frame.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) frame += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return frame;
  }

  void SendText(std::string_view text) { SendRaw(Frame(0x81, text)); }

  /// The next frame, or nullopt when the connection ended or nothing came
  /// within `limit`.
  std::optional<ReceivedFrame> ReadFrame(std::chrono::milliseconds limit = kPatience) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    std::uint8_t head[2];
    if (!ReadExact(head, 2)) return std::nullopt;
    ReceivedFrame frame{(head[0] & 0x80) != 0, static_cast<std::uint8_t>(head[0] & 0x0F), (head[1] & 0x80) != 0, {}};
    std::uint64_t length = head[1] & 0x7F;
    if (length >= 126) {
      std::uint8_t ext[8];
      const size_t n = length == 126 ? 2 : 8;
      if (!ReadExact(ext, n)) return std::nullopt;
      length = 0;
      for (size_t i = 0; i < n; ++i) length = length << 8 | ext[i];
    }
    frame.payload.resize(length);
    if (!ReadExact(frame.payload.data(), length)) return std::nullopt;
    return frame;
  }

  /// Collects output until it contains `needle`; gives all that came. The
  /// output is in text frames, or in those of `opcode`.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds limit = 2 * kPatience,
                        std::uint8_t opcode = 1) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (text.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto frame = ReadFrame(left);
      if (!frame) break;
      if (frame->opcode == opcode) text += frame->payload;
    }
    return text;
  }

  /// True when the server closed the connection within `limit`.
  bool WaitClosed(std::chrono::milliseconds limit = kPatience) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (true) {
      const ssize_t n = ReadSome(buf, sizeof buf);
      if (n < 0) return false;
      if (n == 0) return true;
    }
  }

 private:
  bool ReadExact(void* out, size_t size) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
      const ssize_t n = ReadSome(p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  /// Reads what has come, waiting until `deadline_`: the bytes read, 0 when
  /// the connection ended or failed, -1 when nothing came in time.
  ssize_t ReadSome(void* out, size_t size) {
    short events = POLLIN;
    while (true) {
      // Bytes TLS has already decrypted do not show in poll.
      const bool held = ssl_ && ::SSL_pending(ssl_) > 0;
      if (!held && !Wait(events, deadline_)) return -1;
      if (!ssl_) return std::max<ssize_t>(::recv(fd_, out, size, 0), 0);
      const int n = ::SSL_read(ssl_, out, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (n > 0) return n;
      events = Needs(n);
      if (events == 0) return 0;
    }
  }

  /// What TLS waits for after a call that returned `result`: POLLIN or
  /// POLLOUT, or 0 when the connection failed or ended.
  short Needs(int result) const {
    switch (::SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_READ: return POLLIN;
      case SSL_ERROR_WANT_WRITE: return POLLOUT;
      default: return 0;
    }
  }

  /// True when the socket is ready for `events` before `until`.
  bool Wait(short events, std::chrono::steady_clock::time_point until) const {
    pollfd p{fd_, events, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return events != 0 && left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + kPatience;
};

}  // namespace xterm::testing
