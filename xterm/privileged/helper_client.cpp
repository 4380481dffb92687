/*
 * Turns calls from the network process into request and reply packets exchanged with the helper. A
 * password check runs on its caller's thread over a borrowed check socket, then posts the login
 * handle it won to the client's thread. Shell starts and file opens run wholly on that thread,
 * which alone touches the login map and the main socket. A user's shell therefore needs an earlier
 * successful check whose handle has not expired, and failures along the way come back as nullopt
 * or an empty shell.
 */
#include "xterm/privileged/helper_client.h"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "xterm/privileged/packet_socket.h"

namespace xterm {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

/// How long a proved login is used for new sessions here: less than the
/// helper keeps it, so that the helper still knows every handle sent.
constexpr auto kLoginUse = 80s;

/// The client's address as the helper takes it: none for an unknown one
/// (a Unix socket's peer without a forwarded address), and an IPv4 address
/// as such when it came mapped into IPv6.
std::string HostOf(const net::ip::address& client) {
  if (client.is_unspecified()) return {};
  // The tests come before the conversions because to_v6 throws for an IPv4 address, and the mapped
  // conversion throws for an IPv6 address that is not mapped.
  if (client.is_v6() && client.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, client.to_v6()).to_string();
  }
  return client.to_string();
}

}  // namespace

HelperClient::HelperClient(UniqueFd socket, std::vector<UniqueFd> checkSockets)
    : socket_(std::move(socket)), checkSockets_(std::move(checkSockets)) {
  // The free list holds plain descriptor numbers. They stay valid because checkSockets_ keeps
  // ownership and is not changed after this.
  for (const UniqueFd& check : checkSockets_) freeCheckSockets_.push_back(check.Get());
}

HelperClient::~HelperClient() { Stop(); }

// Joining runs what is already queued before the thread ends. The destructor may join again after
// an explicit call, which then has nothing left to wait for.
void HelperClient::Stop() { thread_.join(); }

std::optional<HelperReply> HelperClient::Exchange(int socket, const HelperRequest& request,
                                                  std::vector<UniqueFd>& fds) {
  std::string packet = EncodeRequest(request);
  // The helper would take a longer one for malformed: it is not sent.
  const bool sent = packet.size() <= kMostHelperPacket && SendPacket(socket, packet);
  // The encoded packet can hold a password, so it is wiped before the result is looked at, which
  // covers the unsent case too.
  OPENSSL_cleanse(packet.data(), packet.size());
  if (!sent) return std::nullopt;
  std::optional<Packet> reply = ReceivePacket(socket, kMostHelperPacket);
  if (!reply || reply->cut) return std::nullopt;
  fds = std::move(reply->fds);
  return ParseReply({reinterpret_cast<const unsigned char*>(reply->bytes.data()), reply->bytes.size()});
}

std::optional<std::string> HelperClient::Authenticate(const std::string& user, const std::string& password,
                                                      const net::ip::address& client) {
  return AuthenticateHere(user, password, HostOf(client));
}

int HelperClient::TakeCheckSocket() {
  std::unique_lock lock(checkMutex_);
  // The condition is tested under the lock before and after each wait, so neither a socket
  // returned early nor a spurious wakeup leads to taking from an empty list.
  checkReturned_.wait(lock, [this] { return !freeCheckSockets_.empty(); });
  const int socket = freeCheckSockets_.back();
  freeCheckSockets_.pop_back();
  return socket;
}

void HelperClient::ReturnCheckSocket(int socket) {
  {
    const std::scoped_lock lock(checkMutex_);
    freeCheckSockets_.push_back(socket);
  }
  checkReturned_.notify_one();
}

std::optional<std::string> HelperClient::AuthenticateHere(const std::string& user, const std::string& password,
                                                          std::string host) {
  // Without check sockets nothing would ever be returned to the free list, and the wait for one
  // would not end.
  if (checkSockets_.empty()) return std::nullopt;
  std::vector<UniqueFd> fds;
  HelperRequest asked = xterm::Authenticate{user, password, std::move(host)};
  const int socket = TakeCheckSocket();
  const std::optional<HelperReply> reply = Exchange(socket, asked, fds);
  ReturnCheckSocket(socket);
  // Exchange wipes only its own packet; this is the copy made for the request. The caller's string
  // is left to the caller.
  std::string& copy = std::get<xterm::Authenticate>(asked).password;
  OPENSSL_cleanse(copy.data(), copy.size());
  const auto* proved = reply ? std::get_if<Proved>(&*reply) : nullptr;
  if (!proved) return std::nullopt;
  // The logins belong to the client's thread; the caller's next step, a
  // shell's start, is asked of that thread after this.
  net::post(thread_, net::use_future([this, proved] {
              // The lambda's pointer into the reply stays good because get() blocks until it has
              // run; on the client's own thread that would deadlock. The entry is keyed by the
              // name the helper answered with, so later starts must use the returned name.
              const auto now = Clock::now();
              std::erase_if(logins_, [now](const auto& entry) { return entry.second.expiry <= now; });
              logins_[proved->user] = Login{proved->login, now + kLoginUse};
            }))
      .get();
  return proved->user;
}

std::optional<std::string> HelperClient::LoginOf(const std::string& user) {
  const auto login = logins_.find(user);
  // Use does not extend a login: one proved at second 100 still serves at 179 and is refused from
  // 180 on.
  if (login == logins_.end() || login->second.expiry <= Clock::now()) return std::nullopt;
  return login->second.handle;
}

std::optional<HelperClient::Started> HelperClient::StartHere(const HelperRequest& request) {
  std::vector<UniqueFd> fds;
  const std::optional<HelperReply> reply = Exchange(request, fds);
  const auto* started = reply ? std::get_if<xterm::Started>(&*reply) : nullptr;
  // The order is fixed: the terminal's master first, the pidfd second.
  if (!started || fds.size() != 2) return std::nullopt;
  return Started{std::move(fds[0]), started->pid, std::move(fds[1])};
}

net::awaitable<std::optional<HelperClient::Started>> HelperClient::StartThere(std::optional<std::string> user,
                                                                             std::string host) {
  if (!user) co_return StartHere(StartShell{std::move(host)});
  const std::optional<std::string> login = LoginOf(*user);
  if (!login) co_return std::nullopt;
  co_return StartHere(StartSession{*login, std::move(host)});
}

net::awaitable<ShellProcess> HelperClient::Adopted(net::any_io_executor executor, std::optional<std::string> user,
                                                   std::string host) {
  std::optional<Started> started =
      co_await net::co_spawn(thread_, StartThere(std::move(user), std::move(host)), net::use_awaitable);
  // The loop registers the descriptors with itself, on its own thread.
  if (!started) co_return ShellProcess(executor);
  co_return AdoptShell(executor, std::move(started->master), started->pid, std::move(started->pidfd));
}

net::awaitable<ShellProcess> HelperClient::Launch(net::any_io_executor executor, std::string user,
                                                  const net::ip::address& client) {
  // The host is worked out here, before the coroutine first runs, so `client` need not outlive
  // this call.
  return Adopted(std::move(executor), std::move(user), HostOf(client));
}

net::awaitable<ShellProcess> HelperClient::LaunchShellUser(net::any_io_executor executor,
                                                           const net::ip::address& client) {
  return Adopted(std::move(executor), std::nullopt, HostOf(client));
}

std::optional<std::array<OpenedFile, kHelperFiles>> HelperClient::OpenFiles() {
  return net::post(thread_, net::use_future([this] { return OpenFilesHere(); })).get();
}

std::optional<std::array<OpenedFile, kHelperFiles>> HelperClient::OpenFilesHere() {
  std::vector<UniqueFd> fds;
  const std::optional<HelperReply> reply = Exchange(xterm::OpenFiles{}, fds);
  const auto* opened = reply ? std::get_if<Opened>(&*reply) : nullptr;
  if (!opened) return std::nullopt;
  std::array<OpenedFile, kHelperFiles> files;
  std::size_t next = 0;
  for (std::size_t which = 0; which < kHelperFiles; ++which) {
    files[which].error = opened->errors[which];
    if (opened->errors[which] != 0) continue;
    // Descriptors come only for files without an error, packed together: errors of 0, EPERM, 0
    // give the first descriptor to the first file and the second to the third. Too few, or any
    // left over below, voids the whole reply, since the pairing can't be relied on.
    if (next == fds.size()) return std::nullopt;
    files[which].fd = std::move(fds[next++]);
  }
  if (next != fds.size()) return std::nullopt;
  return files;
}

}  // namespace xterm
