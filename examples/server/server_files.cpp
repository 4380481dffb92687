/*
 * Supplies the server's TLS, credentials and audit files, either through descriptors a helper has
 * opened or by path. Open settles which: the array it stores is nullopt without a helper, and the
 * accessors branch on that. ServerFilePaths also tells AuditFile whether there is a log file at
 * all.
 */
#include "examples/server/server_files.h"

#include "xterm/events/audit_log.h"

namespace xterm {

HelperFilePaths ServerFilePaths(const Options& options) {
  HelperFilePaths paths;
  paths[kTlsCertificateFile] = options.tls.certificate;
  paths[kTlsKeyFile] = options.tls.key;
  paths[kTlsClientCaFile] = options.tls.clientCa;
  paths[kCredentialsFile] = options.credentials;
  if (options.auditLog != "-") paths[kAuditLogFile] = options.auditLog;
  return paths;
}

std::optional<ServerFiles> ServerFiles::Open(const Options& options, HelperClient* helper) {
  if (!helper) return ServerFiles(options, std::nullopt);
  auto opened = helper->OpenFiles();
  if (!opened) return std::nullopt;
  return ServerFiles(options, std::move(opened));
}

// Callers check opened_ first, since it is dereferenced here unchecked. A descriptor that is not
// valid yields the helper's error and no bytes.
FileContents ServerFiles::Read(HelperFile which) const {
  const OpenedFile& file = (*opened_)[which];
  if (!file.fd.Valid()) return {.error = file.error, .bytes = {}};
  return ReadOpenFile(file.fd.Get());
}

std::optional<TlsPem> ServerFiles::Tls() const {
  if (!opened_) return std::nullopt;
  // An unnamed client CA gives empty contents without a Read.
  return TlsPem{.certificate = Read(kTlsCertificateFile),
          .key = Read(kTlsKeyFile),
          .clientCa = options_.tls.clientCa.empty() ? FileContents{} : Read(kTlsClientCaFile)};
}

FileContents ServerFiles::Credentials() const {
  if (!opened_) return ReadWholeFile(options_.credentials);
  return Read(kCredentialsFile);
}

OpenedFile ServerFiles::AuditFile() {
  const std::string path = ServerFilePaths(options_)[kAuditLogFile];
  if (path.empty()) return {};
  if (!opened_) return xterm::AuditLog::OpenFile(path);
  return std::move((*opened_)[kAuditLogFile]);
}

}  // namespace xterm
