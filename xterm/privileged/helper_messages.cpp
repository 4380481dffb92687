#include "xterm/privileged/helper_messages.h"

#include <arpa/inet.h>

#include <array>

namespace xterm {
namespace {

enum Type : unsigned char {
  kAuthenticate = 1,
  kStartSession,
  kProved,
  kStarted,
  kRefused,
  kStartShell,
  kOpenFiles = 10,
  kOpened,
};

/// Writes the packet's fields in order.
struct Writer {
  std::string packet;
  explicit Writer(Type type) : packet(1, static_cast<char>(type)) {}
  Writer& Field(std::string_view value) {
    // A field longer than a length can say is cut; no field comes near it.
    const std::size_t size = std::min<std::size_t>(value.size(), 0xffff);
    packet += static_cast<char>(size >> 8);
    packet += static_cast<char>(size & 0xff);
    packet.append(value.substr(0, size));
    return *this;
  }
};

/// Reads the packet's fields in order; any fault leaves it failed.
struct Reader {
  std::span<const unsigned char> rest;
  bool ok = true;
  std::string Field() {
    if (rest.size() < 2) {
      ok = false;
      return {};
    }
    const std::size_t size = std::size_t{rest[0]} << 8 | rest[1];
    rest = rest.subspan(2);
    if (rest.size() < size) {
      ok = false;
      return {};
    }
    std::string value(reinterpret_cast<const char*>(rest.data()), size);
    rest = rest.subspan(size);
    return value;
  }
  bool Done() const { return ok && rest.empty(); }
};

std::string Int32Text(std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  return {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
          static_cast<char>(bits)};
}

std::optional<std::int32_t> Int32Of(const std::string& text) {
  if (text.size() != 4) return std::nullopt;
  std::uint32_t bits = 0;
  for (const char c : text) bits = bits << 8 | static_cast<unsigned char>(c);
  return static_cast<std::int32_t>(bits);
}

/// Empty, or an IPv4 or IPv6 address in text.
bool IsHost(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return host.empty() || ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

/// The type and the reader of its fields, or nullopt for an empty or
/// oversized packet.
std::optional<std::pair<unsigned char, Reader>> Open(std::span<const unsigned char> packet) {
  if (packet.empty() || packet.size() > kMostHelperPacket) return std::nullopt;
  return std::pair{packet[0], Reader{packet.subspan(1)}};
}

}  // namespace

std::string EncodeRequest(const HelperRequest& request) {
  if (const auto* asked = std::get_if<Authenticate>(&request)) {
    return Writer(kAuthenticate).Field(asked->user).Field(asked->password).Field(asked->host).packet;
  }
  if (const auto* asked = std::get_if<StartSession>(&request)) {
    return Writer(kStartSession).Field(asked->login).Field(asked->host).packet;
  }
  if (std::holds_alternative<OpenFiles>(request)) return Writer(kOpenFiles).packet;
  return Writer(kStartShell).Field(std::get<StartShell>(request).host).packet;
}

std::string EncodeReply(const HelperReply& reply) {
  if (const auto* proved = std::get_if<Proved>(&reply)) {
    return Writer(kProved).Field(proved->login).Field(proved->user).packet;
  }
  if (const auto* started = std::get_if<Started>(&reply)) return Writer(kStarted).Field(Int32Text(started->pid)).packet;
  if (const auto* opened = std::get_if<Opened>(&reply)) {
    Writer out(kOpened);
    for (const std::int32_t error : opened->errors) out.Field(Int32Text(error));
    return out.packet;
  }
  return Writer(kRefused).Field(std::get<Refused>(reply).reason).packet;
}

std::optional<HelperRequest> ParseRequest(std::span<const unsigned char> packet) {
  auto opened = Open(packet);
  if (!opened) return std::nullopt;
  auto& [type, in] = *opened;
  std::optional<HelperRequest> request;
  std::string host;
  if (type == kAuthenticate) {
    std::string user = in.Field();
    std::string password = in.Field();
    host = in.Field();
    request = Authenticate{std::move(user), std::move(password), host};
  } else if (type == kStartSession) {
    std::string login = in.Field();
    host = in.Field();
    request = StartSession{std::move(login), host};
  } else if (type == kStartShell) {
    host = in.Field();
    request = StartShell{host};
  } else if (type == kOpenFiles) {
    request = OpenFiles{};
  }
  if (!in.Done() || !IsHost(host)) return std::nullopt;
  return request;
}

std::optional<HelperReply> ParseReply(std::span<const unsigned char> packet) {
  auto opened = Open(packet);
  if (!opened) return std::nullopt;
  auto& [type, in] = *opened;
  std::optional<HelperReply> reply;
  if (type == kProved) {
    std::string login = in.Field();
    std::string user = in.Field();
    reply = Proved{std::move(login), std::move(user)};
  } else if (type == kStarted) {
    const auto pid = Int32Of(in.Field());
    if (pid) reply = Started{*pid};
  } else if (type == kRefused) {
    reply = Refused{in.Field()};
  } else if (type == kOpened) {
    Opened opened;
    bool whole = true;
    for (std::int32_t& error : opened.errors) {
      const auto value = Int32Of(in.Field());
      whole = whole && value;
      error = value.value_or(0);
    }
    if (whole) reply = opened;
  }
  if (!reply || !in.Done()) return std::nullopt;
  return reply;
}

}  // namespace xterm
