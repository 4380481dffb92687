#pragma once

#include <string>
#include <variant>
#include <vector>

#include "xterm/base/file_contents.h"

namespace xterm {

/// One line of a credentials file: who, and the crypt(3) hash of their password.
struct Credential {
  std::string user;  ///< the login name, never empty and without ':'
  std::string hash;  ///< a crypt(3) hash libxcrypt can check, e.g. "$2y$05$..."
};

/// Everyone who may log in, in file order.
using Credentials = std::vector<Credential>;

/// Reads an htpasswd-style file of `user:hash` lines; `#` comment lines and
/// blank lines are skipped, blanks around a line and a trailing '\r' ignored.
/// Accepted hashes: bcrypt ($2y$, $2b$, $2a$), SHA-512-crypt ($6$),
/// SHA-256-crypt ($5$) and yescrypt ($y$).
/// On failure gives one line naming the problem and the file, such as
/// "credentials file /x/y, line 2: expected user:hash"; it never holds a hash
/// or any other password text.
std::variant<Credentials, std::string> LoadCredentials(const std::string& path);
/// The same from the file's contents, read elsewhere (by the privileged
/// helper, which may read what this process may not); `path` names it.
std::variant<Credentials, std::string> LoadCredentials(const std::string& path, const FileContents& file);

/// The entry whose settings (kind, cost and other parameters) take longest
/// to hash, measured once for each distinct settings; the first of equals.
/// Hashing an unknown user with it makes the time of an answer tell nothing
/// of which names exist. `entries` must not be empty.
const Credential& CostliestEntry(const Credentials& entries);

}  // namespace xterm
