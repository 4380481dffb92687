#include "xterm/server/unix_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace xterm {
namespace {

namespace net = boost::asio;
using net::local::stream_protocol;

std::string Reason(const std::string& path, const std::string& why) {
  return "cannot listen on unix socket " + path + ": " + why;
}

// Whether something accepts connections on the socket at `path`: a refused
// connection is a socket left behind by a server that is gone. The probe
// does not wait, and a full backlog says that a server is there.
bool Listening(net::io_context& io, const std::string& path, boost::system::error_code& ec) {
  stream_protocol::socket probe(io, stream_protocol());
  probe.non_blocking(true, ec);
  if (!ec) probe.connect(stream_protocol::endpoint(path), ec);
  if (ec == net::error::connection_refused) {
    ec = {};
    return false;
  }
  if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
  return !ec;
}

}  // namespace

UnixSocketFile::UnixSocketFile(UnixSocketFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), device_(other.device_), inode_(other.inode_) {}

bool UnixSocketFile::StillOurs() const {
  struct stat now {};
  return !path_.empty() && ::lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_;
}

UnixSocketFile::~UnixSocketFile() {
  if (StillOurs()) ::unlink(path_.c_str());
}

std::optional<std::string> UnixSocketFile::GiveTo(uid_t uid, gid_t gid) const {
  if (!StillOurs()) return "--unix-socket " + path_ + ": replaced since it was made";
  if (::lchown(path_.c_str(), uid, gid) != 0) return "cannot give --unix-socket " + path_ + " away: " + std::strerror(errno);
  return std::nullopt;
}

std::variant<UnixListener, std::string> ListenUnix(net::io_context& io, const std::string& path, mode_t mode) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Reason(path, "longer than " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
  }
  struct stat found {};
  if (::lstat(path.c_str(), &found) == 0) {
    if (!S_ISSOCK(found.st_mode)) return Reason(path, "the path exists and is not a socket");
    boost::system::error_code ec;
    if (Listening(io, path, ec)) return Reason(path, "another server is listening on it");
    if (ec) return Reason(path, "cannot tell whether a server listens on it: " + ec.message());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Reason(path, "cannot remove the stale socket: " + std::string(std::strerror(errno)));
    }
  }
  stream_protocol::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(stream_protocol(), ec);
  if (ec) return Reason(path, ec.message());
  // Bound with no permission at all, then given its mode: no one outside
  // the mode can connect in between. No thread creates files meanwhile.
  const mode_t umask = ::umask(0777);
  acceptor.bind(stream_protocol::endpoint(path), ec);
  ::umask(umask);
  if (ec) return Reason(path, ec.message());
  struct stat bound {};
  if (::lstat(path.c_str(), &bound) != 0) return Reason(path, std::strerror(errno));
  UnixSocketFile file(path, bound.st_dev, bound.st_ino);
  if (::chmod(path.c_str(), mode) != 0) {
    return Reason(path, "cannot set its mode: " + std::string(std::strerror(errno)));
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Reason(path, ec.message());
  return UnixListener{std::move(acceptor), std::move(file)};
}

}  // namespace xterm
