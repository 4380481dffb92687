#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace xterm {

/// The file of a Unix socket this server bound. It is removed when this
/// ends, and only if the path still names that same file: another server
/// may have replaced it since.
class UnixSocketFile {
 public:
  UnixSocketFile(std::string path, dev_t device, ino_t inode)
      : path_(std::move(path)), device_(device), inode_(inode) {}
  UnixSocketFile(UnixSocketFile&& other) noexcept;
  UnixSocketFile& operator=(UnixSocketFile&&) = delete;
  ~UnixSocketFile();

  /// Makes `uid` and `gid` its owner and group, as if that user had made
  /// it: for a server made as root that then becomes another user. Gives
  /// why not otherwise.
  std::optional<std::string> GiveTo(uid_t uid, gid_t gid) const;

 private:
  bool StillOurs() const;

  std::string path_;  ///< empty once moved from
  dev_t device_;
  ino_t inode_;
};

/// A listening Unix stream socket and its file.
struct UnixListener {
  boost::asio::local::stream_protocol::acceptor acceptor;
  UnixSocketFile file;
};

/// Listens on a Unix stream socket at `path`, whose file gets `mode`. A
/// socket file that nothing listens on (a server that did not stop
/// cleanly) is replaced; anything else at `path`, a live socket included,
/// is left alone and gives a one-line reason instead.
std::variant<UnixListener, std::string> ListenUnix(boost::asio::io_context& io, const std::string& path, mode_t mode);

}  // namespace xterm
