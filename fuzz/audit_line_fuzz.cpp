// Arbitrary bytes as the user name and the reason of a login (a proxy's
// header or a Basic login may carry anything) through AuditLine. The line
// must be valid UTF-8 with no control character but its final newline, and
// its "user" field must read back as the name, each ill-formed part of it
// as U+FFFD, with the next field right after: nothing a name holds can end
// its string early or forge a field. A name longer than 256 bytes reads back
// as the start of that, cut between characters within its first 256 bytes,
// with "user_truncated":true after it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "xterm/base/utf8.h"
#include "xterm/events/audit_line.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// The name as a JSON reader gives it back: ill-formed parts as U+FFFD.
std::string Expected(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    const xterm::Utf8Sequence sequence = xterm::NextUtf8Sequence(name);
    out += sequence.kind == xterm::Utf8Sequence::Kind::kCharacter ? name.substr(0, sequence.size) : "\xef\xbf\xbd";
    name.remove_prefix(sequence.size);
  }
  return out;
}

// Reads a JSON string's body from `at` (after its opening quote) up to its
// closing quote, which `at` is left after; only the escapes AppendJsonString
// writes. nullopt for anything else.
std::optional<std::string> ReadString(std::string_view line, std::size_t& at) {
  std::string out;
  while (at < line.size()) {
    const char c = line[at++];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (at >= line.size()) return std::nullopt;
    const char escaped = line[at++];
    if (escaped == '"' || escaped == '\\') {
      out += escaped;
    } else if (escaped == 'n' || escaped == 'r' || escaped == 't') {
      out += escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : '\t';
    } else if (escaped == 'u' && line.substr(at, 2) == "00" && at + 4 <= line.size()) {
      out += static_cast<char>(std::stoi(std::string(line.substr(at + 2, 2)), nullptr, 16));
      at += 4;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string user = input.ConsumeRandomLengthString(512);
  const std::string reason = input.ConsumeRemainingBytesAsString();
  const xterm::LoginEvent login{.succeeded = false,
                                .user = user,
                                .address = boost::asio::ip::make_address("192.0.2.1"),
                                .method = "header",
                                .reason = reason};
  const std::string line = xterm::AuditLine(login, std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  Require(xterm::IsValidUtf8({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}), "valid UTF-8");
  Require(line.ends_with("}\n"), "one object, then a newline");
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    Require(byte >= 0x20 && byte != 0x7f, "no control character inside");
  }
  constexpr std::string_view kUserField = R"(,"user":")";
  std::size_t at = line.find(kUserField);
  Require(at != std::string::npos, "a user field");
  at += kUserField.size();
  const std::optional<std::string> read = ReadString(line, at);
  Require(read.has_value(), "the user field is a string");
  constexpr std::size_t kMostUserBytes = 256;
  constexpr std::string_view kCutMark = R"(,"user_truncated":true)";
  const std::string whole = Expected(user);
  if (user.size() <= kMostUserBytes) {
    Require(*read == whole, "the user field reads back as the name");
  } else {
    Require(whole.starts_with(*read), "a long name reads back as its start");
    Require(Expected(user.substr(0, kMostUserBytes)).starts_with(*read), "within its first 256 bytes");
    Require(Expected(user.substr(0, kMostUserBytes)).size() - read->size() <= 3, "cut a character at most short");
    Require(std::string_view(line).substr(at).starts_with(kCutMark), "the cut is marked");
    at += kCutMark.size();
  }
  Require(std::string_view(line).substr(at).starts_with(R"(,"address":"192.0.2.1")"), "the next field follows");
  return 0;
}
