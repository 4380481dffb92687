// A small blocking WebSocket client for the benchmarks. It parses frames in
// place from one growing receive buffer, so the measuring side never copies
// or allocates per message and stays well below the servers it measures.
// It speaks plain TCP or TLS (OpenSSL over the same socket).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

inline int ConnectLoopback(int port, int timeout_s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A receive time-out turns a stuck server into an error instead of a hang.
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
  }
  return fd;
}

inline void SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) throw std::runtime_error("send failed");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// How a session gets in: over TLS when `tls` is set, with this
// Authorization header value when it is not empty.
struct Access {
  SSL_CTX* tls = nullptr;
  std::string authorization;
};

struct Message {
  uint8_t opcode = 0;
  std::string_view payload;  // valid until the next Feed()
};

class Conn {
 public:
  explicit Conn(int timeout_s = 30) : timeout_s_(timeout_s), buf_(64 * 1024) {}
  Conn(Conn&& o) noexcept { *this = std::move(o); }
  Conn& operator=(Conn&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(ssl_, o.ssl_);
    timeout_s_ = o.timeout_s_;
    buf_.swap(o.buf_);
    head_ = o.head_;
    tail_ = o.tail_;
    out_.swap(o.out_);
    return *this;
  }
  ~Conn() { Close(); }

  int fd() const { return fd_; }

  // True when TLS holds bytes already read from the socket (a record read
  // ahead, or decrypted bytes not yet taken), which poll() cannot see.
  bool Buffered() const { return ssl_ && ::SSL_has_pending(ssl_) == 1; }

  void Open(int port, std::string_view path, const Access& access = {}) {
    fd_ = ConnectLoopback(port, timeout_s_);
    if (access.tls) {
      ssl_ = ::SSL_new(access.tls);
      // The socket is blocking with a receive time-out, so this ends.
      if (!ssl_ || ::SSL_set_fd(ssl_, fd_) != 1 || ::SSL_connect(ssl_) != 1)
        throw std::runtime_error("TLS handshake failed");
    }
    std::string req = "GET " + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n";
    if (!access.authorization.empty()) req += "Authorization: " + access.authorization + "\r\n";
    req += "\r\n";
    Write(req.data(), req.size());
    // Read the reply head; bytes after it are the first frames and stay.
    for (;;) {
      std::string_view have(buf_.data() + head_, tail_ - head_);
      size_t end = have.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        if (have.substr(0, 12) != "HTTP/1.1 101")
          throw std::runtime_error("handshake refused: " + std::string(have.substr(0, have.find('\r'))));
        head_ += end + 4;
        return;
      }
      if (!Feed()) throw std::runtime_error("connection closed during handshake");
    }
  }

  // One recv() into the buffer; false on end of stream or error.
  bool Feed() {
    if (head_ == tail_) head_ = tail_ = 0;
    if (tail_ == buf_.size()) {
      if (head_ > 0) {
        std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
        tail_ -= head_;
        head_ = 0;
      } else {
        buf_.resize(buf_.size() * 2);
      }
    }
    const size_t room = buf_.size() - tail_;
    ssize_t r = ssl_ ? ::SSL_read(ssl_, buf_.data() + tail_, static_cast<int>(std::min<size_t>(room, 1 << 30)))
                     : ::recv(fd_, buf_.data() + tail_, room, 0);
    if (r <= 0) return false;
    tail_ += static_cast<size_t>(r);
    return true;
  }

  // Takes one complete frame from the buffer if there is one. Pings are
  // answered here and not returned.
  bool Pop(Message& m) {
    for (;;) {
      const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + head_);
      size_t have = tail_ - head_;
      if (have < 2) return false;
      size_t hlen = 2;
      uint64_t len = p[1] & 0x7f;
      if (len == 126) {
        hlen = 4;
        if (have < hlen) return false;
        len = (uint64_t(p[2]) << 8) | p[3];
      } else if (len == 127) {
        hlen = 10;
        if (have < hlen) return false;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      }
      if (p[1] & 0x80) hlen += 4;  // servers must not mask, but be lenient
      if (have < hlen + len) {
        // A frame larger than the buffer: make room so Feed() can finish it.
        if (hlen + len > buf_.size()) buf_.resize(hlen + len);
        return false;
      }
      m.opcode = p[0] & 0x0f;
      m.payload = std::string_view(buf_.data() + head_ + hlen, len);
      head_ += hlen + len;
      if (m.opcode == 0x9) {
        Send(0xA, m.payload);
        continue;
      }
      return true;
    }
  }

  // Blocking: the next frame; throws on time-out or end of stream.
  Message Next() {
    Message m;
    while (!Pop(m))
      if (!Feed()) throw std::runtime_error("connection ended or timed out");
    return m;
  }

  // Sends one masked frame (the client must mask).
  void Send(uint8_t opcode, std::string_view payload) {
    static constexpr uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
    out_.clear();
    out_.push_back(static_cast<char>(0x80 | opcode));
    size_t n = payload.size();
    if (n < 126) {
      out_.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      out_.push_back(static_cast<char>(0x80 | 126));
      out_.push_back(static_cast<char>(n >> 8));
      out_.push_back(static_cast<char>(n & 0xff));
    } else {
      out_.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) out_.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xff));
    }
    out_.append(reinterpret_cast<const char*>(kMask), 4);
    for (size_t i = 0; i < n; ++i) out_.push_back(static_cast<char>(payload[i] ^ kMask[i & 3]));
    Write(out_.data(), out_.size());
  }

  void SendText(std::string_view s) { Send(0x1, s); }

  // Close frame then FIN, like a tab that closes.
  void Close() {
    if (fd_ < 0) return;
    try {
      Send(0x8, std::string_view("\x03\xe8", 2));
    } catch (...) {
    }
    if (ssl_) ::SSL_free(ssl_);
    ssl_ = nullptr;
    ::close(fd_);
    fd_ = -1;
  }

 private:
  void Write(const char* p, size_t n) {
    if (!ssl_) return SendAll(fd_, p, n);
    // A blocking socket: SSL_write takes all or fails.
    if (n > 0 && ::SSL_write(ssl_, p, static_cast<int>(n)) != static_cast<int>(n))
      throw std::runtime_error("TLS send failed");
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  int timeout_s_ = 30;
  std::vector<char> buf_;
  size_t head_ = 0, tail_ = 0;
  std::string out_;
};

}  // namespace bench
