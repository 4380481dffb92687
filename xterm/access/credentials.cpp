#include "xterm/access/credentials.h"

#include <crypt.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "xterm/base/ascii.h"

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

/// A hash without its salt and checksum: what its cost depends on. A
/// bcrypt hash keeps both in its last field, the others in the last two.
std::string_view SettingsOf(std::string_view hash) {
  std::size_t end = hash.rfind('$');
  if (!hash.starts_with("$2") && end != std::string_view::npos && end > 0) end = hash.rfind('$', end - 1);
  return hash.substr(0, end);
}

/// How long one hash with `hash`'s settings takes here: the shortest of a
/// few, as the others include time the thread did not run.
std::chrono::steady_clock::duration HashTime(const std::string& hash) {
  crypt_data scratch{};
  auto shortest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    crypt_rn("a password", hash.c_str(), &scratch, sizeof scratch);
    shortest = std::min(shortest, std::chrono::steady_clock::now() - start);
  }
  return shortest;
}

}  // namespace

const Credential& CostliestEntry(const Credentials& entries) {
  const Credential* costliest = &entries.front();
  auto longest = std::chrono::steady_clock::duration::min();
  std::vector<std::string_view> measured;
  for (const Credential& entry : entries) {
    const std::string_view settings = SettingsOf(entry.hash);
    if (std::find(measured.begin(), measured.end(), settings) != measured.end()) continue;
    measured.push_back(settings);
    if (const auto time = HashTime(entry.hash); time > longest) {
      longest = time;
      costliest = &entry;
    }
  }
  return *costliest;
}

std::variant<Credentials, std::string> LoadCredentials(const std::string& path) {
  return LoadCredentials(path, ReadWholeFile(path));
}

std::variant<Credentials, std::string> LoadCredentials(const std::string& path, const FileContents& file) {
  if (file.error) return "cannot read credentials file " + path + ": " + std::strerror(file.error);
  std::string_view rest = file.bytes;

  Credentials credentials;
  for (int number = 1; !rest.empty(); ++number) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = TrimBlanks(rest.substr(0, newline), " \t\r");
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
