#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace xterm {

/// What the network process may ask of the privileged helper, one request
/// per packet on their socketpair, answered by one reply each.
///
/// A packet is a type byte, then each field as a two-byte big-endian length
/// and its bytes, with nothing after the last one.

/// Each request's `host` is the client's address, for PAM (PAM_RHOST) and
/// utmp; empty for none. A host that is no IP address is malformed.

/// Check this user's password with PAM; the answer is a Proved or a Refused.
struct Authenticate {
  std::string user;
  std::string password;
  std::string host;
};
/// Start a shell for the login that this handle, issued by the helper,
/// proved; the answer is a Started, with the pty master and the shell's
/// pidfd attached, or a Refused.
struct StartSession {
  std::string login;
  std::string host;
};
/// Start a login shell as the one user the server was started to run every
/// shell as (--shell-user), for a login the network process checked itself;
/// refused by a helper started without one.
struct StartShell {
  std::string host;
};
/// Send the files the helper was started with, as it opened them at its
/// start or at its latest SIGHUP; the answer is an Opened.
struct OpenFiles {};
using HelperRequest = std::variant<Authenticate, StartSession, StartShell, OpenFiles>;

/// The files named on the command line that the helper opens for the
/// network process, as root, at its start and on each SIGHUP of its own: by
/// then the network process has given root up, and they may be readable by
/// root alone. In this order in an Opened.
enum HelperFile : std::size_t { kTlsCertificateFile, kTlsKeyFile, kTlsClientCaFile, kCredentialsFile, kAuditLogFile, kHelperFiles };
using HelperFilePaths = std::array<std::string, kHelperFiles>;

/// The password was right and the account may log in: the handle stands for
/// that login, and `user` is the account's name as PAM settled it.
struct Proved {
  std::string login;
  std::string user;
};
/// The shell runs as this process.
struct Started {
  std::int32_t pid = -1;
};
/// No, with a reason for the server's log, never the password.
struct Refused {
  std::string reason;
};
/// Each file's errno: 0 for one opened, whose descriptor (a copy of the
/// helper's, sharing its offset) comes attached after those of the files
/// before it, and kNotNamed for none named. The audit log is opened for
/// appending, the others for reading.
struct Opened {
  static constexpr std::int32_t kNotNamed = -1;
  std::array<std::int32_t, kHelperFiles> errors{};
};
using HelperReply = std::variant<Proved, Started, Refused, Opened>;

/// The largest packet either side sends or takes.
inline constexpr std::size_t kMostHelperPacket = 4096;

std::string EncodeRequest(const HelperRequest& request);
std::string EncodeReply(const HelperReply& reply);
/// Nullopt for a packet of an unknown type, with a field too short or too
/// long, missing or left over, or larger than kMostHelperPacket.
std::optional<HelperRequest> ParseRequest(std::span<const unsigned char> packet);
std::optional<HelperReply> ParseReply(std::span<const unsigned char> packet);

}  // namespace xterm
