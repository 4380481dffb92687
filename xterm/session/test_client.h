#pragma once

// A blocking WebSocket client for tests, speaking raw frames so that tests
// can also send what a well-behaved client never would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  /// Sends the upgrade request with `extra` header lines and gives the reply
  /// head (up to and including the blank line).
  std::string Handshake(const std::string& extra = "", const std::string& method = "GET") {
    SendRaw(method + " /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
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

  /// Collects text output until it contains `needle`; gives all that came.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds limit = 2 * kPatience) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (text.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto frame = ReadFrame(left);
      if (!frame) break;
      if (frame->opcode == 1) text += frame->payload;
    }
    return text;
  }

  /// True when the server closed the connection within `limit`.
  bool WaitClosed(std::chrono::milliseconds limit = kPatience) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  bool ReadExact(void* out, size_t size) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::recv(fd_, p, size, 0);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + kPatience;
};

}  // namespace xterm::testing
