#include "xterm/privileged/helper_client.h"

#include <openssl/crypto.h>

#include "xterm/privileged/packet_socket.h"

namespace xterm {
namespace {

using namespace std::chrono_literals;

/// How long a proved login is used for new sessions here: less than the
/// helper keeps it, so that the helper still knows every handle sent.
constexpr auto kLoginUse = 80s;

}  // namespace

HelperClient::HelperClient(UniqueFd socket) : socket_(std::move(socket)) {}

std::optional<HelperReply> HelperClient::Exchange(const HelperRequest& request, std::vector<UniqueFd>& fds) {
  std::string packet = EncodeRequest(request);
  const bool sent = SendPacket(socket_.Get(), packet);
  OPENSSL_cleanse(packet.data(), packet.size());
  if (!sent) return std::nullopt;
  std::optional<Packet> reply = ReceivePacket(socket_.Get(), kMostHelperPacket);
  if (!reply) return std::nullopt;
  fds = std::move(reply->fds);
  return ParseReply({reinterpret_cast<const unsigned char*>(reply->bytes.data()), reply->bytes.size()});
}

std::optional<std::string> HelperClient::Authenticate(const std::string& user, const std::string& password) {
  const std::scoped_lock lock(mutex_);
  std::vector<UniqueFd> fds;
  HelperRequest asked = xterm::Authenticate{user, password};
  const std::optional<HelperReply> reply = Exchange(asked, fds);
  std::string& copy = std::get<xterm::Authenticate>(asked).password;
  OPENSSL_cleanse(copy.data(), copy.size());
  const auto* proved = reply ? std::get_if<Proved>(&*reply) : nullptr;
  if (!proved) return std::nullopt;
  const auto now = Clock::now();
  std::erase_if(logins_, [now](const auto& entry) { return entry.second.expiry <= now; });
  logins_[proved->user] = Login{proved->login, now + kLoginUse};
  return proved->user;
}

ShellProcess HelperClient::Launch(const boost::asio::any_io_executor& executor, const std::string& user) {
  const std::scoped_lock lock(mutex_);
  const auto login = logins_.find(user);
  if (login == logins_.end() || login->second.expiry <= Clock::now()) return ShellProcess(executor);
  return Start(executor, StartSession{login->second.handle});
}

ShellProcess HelperClient::LaunchShellUser(const boost::asio::any_io_executor& executor) {
  const std::scoped_lock lock(mutex_);
  return Start(executor, StartShell{});
}

std::optional<std::array<OpenedFile, kHelperFiles>> HelperClient::OpenFiles() {
  const std::scoped_lock lock(mutex_);
  std::vector<UniqueFd> fds;
  const std::optional<HelperReply> reply = Exchange(xterm::OpenFiles{}, fds);
  const auto* opened = reply ? std::get_if<Opened>(&*reply) : nullptr;
  if (!opened) return std::nullopt;
  std::array<OpenedFile, kHelperFiles> files;
  std::size_t next = 0;
  for (std::size_t which = 0; which < kHelperFiles; ++which) {
    files[which].error = opened->errors[which];
    if (opened->errors[which] != 0) continue;
    if (next == fds.size()) return std::nullopt;
    files[which].fd = std::move(fds[next++]);
  }
  if (next != fds.size()) return std::nullopt;
  return files;
}

ShellProcess HelperClient::Start(const boost::asio::any_io_executor& executor, const HelperRequest& request) {
  std::vector<UniqueFd> fds;
  const std::optional<HelperReply> reply = Exchange(request, fds);
  const auto* started = reply ? std::get_if<Started>(&*reply) : nullptr;
  if (!started || fds.size() != 2) return ShellProcess(executor);
  return AdoptShell(executor, std::move(fds[0]), started->pid, std::move(fds[1]));
}

}  // namespace xterm
