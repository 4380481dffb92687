#include "xterm/record/recording_path.h"

#include <openssl/sha.h>

#include <cstdint>
#include <ctime>
#include <span>

#include "xterm/base/random_bytes.h"

namespace xterm {
namespace {

// Well inside the 255 bytes a file name may have.
constexpr std::size_t kLongestName = 128;
// What a long name keeps of its escaped form before the hash.
constexpr std::size_t kKeptPart = 96;

bool Kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '@' || c == '+';
}

}  // namespace

std::string UserDirectoryName(std::string_view user) {
  if (user.empty()) return "%";
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (std::size_t i = 0; i < user.size(); ++i) {
    const char c = user[i];
    if (Kept(c) && !(i == 0 && c == '.')) {
      name += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      name.append({'%', kHex[byte >> 4], kHex[byte & 15]});
    }
  }
  if (name.size() <= kLongestName) return name;
  // Cut before an escape, never inside one.
  std::size_t cut = kKeptPart;
  while (cut > 0 && (name[cut - 1] == '%' || (cut > 1 && name[cut - 2] == '%'))) --cut;
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(user.data()), user.size(), digest.data());
  return name.substr(0, cut) + "~" + HexOf(std::span(digest).first(8));
}

std::string UtcStamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text, n);
}

std::string RecordingFileName(std::chrono::system_clock::time_point start, const SessionId& id) {
  return UtcStamp(start) + "-" + id.Text() + ".cast";
}

}  // namespace xterm
