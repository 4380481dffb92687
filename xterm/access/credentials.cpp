#include "xterm/access/credentials.h"

#include <crypt.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace xterm {
namespace {

/// A hash kind: its prefix and the length of its last '$'-separated field
/// (for bcrypt that field is the salt and the checksum together).
struct HashKind {
  std::string_view prefix;
  std::size_t lastFieldSize;
};

constexpr HashKind kHashKinds[] = {
    {"$2y$", 53}, {"$2b$", 53}, {"$2a$", 53}, {"$6$", 86}, {"$5$", 43}, {"$y$", 43},
};

constexpr std::string_view kCryptDigits = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// libxcrypt's own check only looks at the prefix and the characters (it
// takes "$6$salt" without a checksum, and plain words as DES), so the prefix
// and the length of the checksum are checked here too.
bool IsAcceptedHash(const std::string& hash) {
  const std::string_view last = std::string_view(hash).substr(hash.rfind('$') + 1);
  bool shaped = false;
  for (const HashKind& kind : kHashKinds) {
    shaped = shaped || (hash.starts_with(kind.prefix) && hash.size() > kind.prefix.size() + last.size() &&
                        last.size() == kind.lastFieldSize);
  }
  if (!shaped || last.find_first_not_of(kCryptDigits) != std::string_view::npos) return false;
  // Older or cheaper settings of an accepted kind still verify correctly.
  switch (crypt_checksalt(hash.c_str())) {
    case CRYPT_SALT_OK:
    case CRYPT_SALT_METHOD_LEGACY:
    case CRYPT_SALT_TOO_CHEAP:
      return true;
    default:
      return false;
  }
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r";
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

/// Reads the whole file into `contents`; 0, or the errno that stopped it.
int ReadFile(const std::string& path, std::string& contents) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) contents.append(buffer, static_cast<std::size_t>(n));
  }
  const int error = n < 0 ? errno : 0;
  ::close(fd);
  return error;
}

}  // namespace

std::variant<Credentials, std::string> LoadCredentials(const std::string& path) {
  std::string contents;
  if (const int error = ReadFile(path, contents)) {
    return "cannot read credentials file " + path + ": " + std::strerror(error);
  }
  std::string_view rest = contents;

  Credentials credentials;
  for (int number = 1; !rest.empty(); ++number) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = Trim(rest.substr(0, newline));
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (line.empty() || line.starts_with('#')) continue;

    const std::string where = "credentials file " + path + ", line " + std::to_string(number) + ": ";
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return where + "expected user:hash";
    Credential entry{std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))};
    if (entry.user.empty()) return where + "empty user name";
    if (!IsAcceptedHash(entry.hash)) {
      return where +
             "no recognised password hash (plain-text passwords are refused; use htpasswd -B or openssl passwd -6)";
    }
    for (const Credential& earlier : credentials) {
      if (earlier.user == entry.user) return where + "user " + entry.user + " appears twice";
    }
    credentials.push_back(std::move(entry));
  }
  if (credentials.empty()) return "credentials file " + path + ": no users";
  return credentials;
}

}  // namespace xterm
