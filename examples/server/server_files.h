#pragma once

#include <array>
#include <optional>

#include "examples/server/options.h"
#include "xterm/base/file_contents.h"
#include "xterm/privileged/helper_client.h"
#include "xterm/privileged/helper_messages.h"
#include "xterm/server/tls_context.h"

namespace xterm {

/// The paths of the files the options name that the server reads at start
/// and at each reload, in HelperFile order; empty for one not named, and for
/// an audit log on standard error.
HelperFilePaths ServerFilePaths(const Options& options);

/// One look at those files, at start or at a reload. With the privileged
/// helper, it hands over copies of the descriptors it opened as root at its
/// start or its latest SIGHUP: the network process has given root up by the
/// time it reloads, and the files may be readable by root alone. Each is
/// read from its start, whatever the shared offset says. Without it, each is read here when asked
/// for, as the server always has. Each file is read once per look, and the
/// descriptors close with it.
class ServerFiles {
 public:
  /// Nullopt when the helper is gone or answers nonsense.
  static std::optional<ServerFiles> Open(const Options& options, HelperClient* helper);

  /// What the helper read of the TLS files; nullopt without one, where
  /// OpenSSL reads them itself.
  std::optional<TlsPem> Tls() const;
  FileContents Credentials() const;
  /// The audit log's file, opened for appending; taken once.
  OpenedFile AuditFile();

 private:
  using Opened = std::array<OpenedFile, kHelperFiles>;
  ServerFiles(const Options& options, std::optional<Opened> opened)
      : options_(options), opened_(std::move(opened)) {}
  FileContents Read(HelperFile which) const;

  const Options& options_;
  /// What the helper opened; nullopt without one.
  std::optional<Opened> opened_;
};

}  // namespace xterm
