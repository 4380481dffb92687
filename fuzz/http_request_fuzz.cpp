// Arbitrary bytes parsed as a request the way the server reads one (a folded
// line, a second Host or a transfer coding but chunked alone refused); a
// request that parses goes through the router and a static handler over a
// small tree. One that passes with a transfer coding must be read as
// chunked. Every answer must read back as exactly one HTTP response, a
// redirect's Location must be a clean header value without a backslash
// (which a browser reads as a slash) that is not redirected again, and no
// path with a ".." segment may be served a file; the one file outside the
// served directory never appears in an answer. An Authorization header that
// parses as Basic credentials gives a non-empty user without ':' and reads
// back as exactly the Base64 it came from. What a /ws request asks reads
// the same each time, its arguments in bounds and free of control characters.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_properties.h"
#include "xterm/access/access_test_support.h"
#include "xterm/access/basic_auth.h"
#include "xterm/base/ascii.h"
#include "xterm/http/http_test_support.h"
#include "xterm/http/url.h"
#include "xterm/protocol/client_request.h"
#include "xterm/protocol/url_arguments.h"
#include "xterm/files/file_tree.h"
#include "xterm/server/request_head.h"
#include "xterm/server/router.h"
#include "xterm/files/static_handler.h"

namespace {

using fuzz::Require;

using xterm::http::field;
using xterm::http::status;

// Control characters cannot reach an answer from a parsed request, so this
// can only show up when the file is served.
constexpr std::string_view kSecret = "\x01outside the served directory\x01";

constexpr xterm::StoredFile kFiles[] = {
    {"secret.txt", kSecret},
    {"site/a:b.txt", "colon in the name\n"},
    {"site/app.js", "let x = 1;\n"},
    {"site/docs/index.html", "<p>docs</p>\n"},
    {"site/empty.txt", ""},
    {"site/index.html", "<p>home</p>\n"},
    {"site/sub/notes.txt", "0123456789"},
};
static_assert(std::is_sorted(std::begin(kFiles), std::end(kFiles),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));

const xterm::StaticHandler handleStatic(kFiles, "site");

/// Whether a path has a ".." segment.
bool HasDotDot(std::string_view path) {
  while (true) {
    const std::size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

/// The answer as a client reads it back.
xterm::http::response<xterm::http::string_body> ReadBack(xterm::http::message_generator answer,
                                                         const xterm::Request& request, std::string& bytes) {
  bytes = xterm::testing::Serialise(std::move(answer));
  try {
    return xterm::testing::ParseAnswer(bytes, request.method() == xterm::http::verb::head);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    Require(false, "the answer does not read back as one HTTP response");
    throw;
  }
}

void CheckLocation(std::string_view location) {
  Require(!location.empty(), "a redirect without a Location");
  for (const char c : location) {
    Require(static_cast<unsigned char>(c) > 0x20 && c != 0x7F, "Location holds a control character or a blank");
    Require(c != '\\', "Location holds a backslash");
  }
}

/// A single range's Content-Range, "bytes FIRST-LAST/SIZE", must describe
/// the body sent with it.
void CheckContentRange(std::string_view value, std::size_t bodySize) {
  std::uint64_t first = 0, last = 0, total = 0;
  const char* p = value.data();
  const char* end = value.data() + value.size();
  const bool read = value.starts_with("bytes ") && (p = std::from_chars(p + 6, end, first).ptr) < end &&
                    *p == '-' && (p = std::from_chars(p + 1, end, last).ptr) < end && *p == '/' &&
                    std::from_chars(p + 1, end, total).ptr == end;
  Require(read && first <= last && last < total && last - first + 1 == bodySize,
          "Content-Range does not describe the body");
}

void CheckBasicAuthorization(std::string_view value) {
  const std::optional<xterm::BasicCredentials> parsed = xterm::ParseBasicAuthorization(value);
  if (!parsed) return;
  Require(!parsed->user.empty() && parsed->user.find(':') == std::string::npos, "a user that is empty or has ':'");
  Require((parsed->user + parsed->password).find('\0') == std::string::npos, "a NUL byte in the credentials");
  Require(value.size() > 6 && xterm::EqualsIgnoringCase(value.substr(0, 6), "basic "), "credentials of another scheme");
  // Strict Base64 has one encoding per payload: encoding again gives it back.
  Require(value.substr(value.find_first_not_of(' ', 6)) ==
              xterm::testing::EncodeBase64(parsed->user + ':' + parsed->password),
          "credentials that do not encode back to the header");
}

}  // namespace

/// What a /ws request asks, read with every rule on: the same each time,
/// with arguments in bounds and free of control characters, and a token
/// only where a session is asked for.
void CheckClientRequest(const xterm::Request& request) {
  const xterm::RequestRules rules{.sessionsKept = true, .instance = "east", .urlArguments = true};
  const xterm::ClientRequest asked = xterm::ReadClientRequest(request, rules);
  const xterm::ClientRequest again = xterm::ReadClientRequest(request, rules);
  Require(asked.arguments == again.arguments && asked.output.acks == again.output.acks &&
              asked.binaryControl == again.binaryControl && asked.output.binary == again.output.binary,
          "reading a request twice gives two answers");
  Require(!asked.session.token || asked.session.asked, "a token read where no session is asked for");
  if (!asked.arguments) return;
  Require(asked.arguments->size() <= xterm::kMostUrlArguments, "more arguments than the most");
  for (const std::string& argument : *asked.arguments) {
    Require(argument.size() <= xterm::kLongestUrlArgument, "an argument past the longest");
    for (const char c : argument) {
      const auto byte = static_cast<unsigned char>(c);
      Require(byte >= 0x20 && byte != 0x7F, "a control character in an argument");
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The limits the server reads requests with.
  xterm::http::request_parser<xterm::http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(1024 * 1024);
  parser.eager(true);
  // The server looks for a fold as the head arrives: here in two parts.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  xterm::FoldFinder folds;
  const bool folded = folds.Folds(input.substr(0, size / 2)) || folds.Folds(input);
  Require(folded == xterm::FoldFinder().Folds(input), "a fold found or missed for where the head was cut");
  if (folded) return 0;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_done()) return 0;
  if (xterm::RefusedHead(parser.get())) return 0;
  Require(parser.get().count(field::transfer_encoding) == 0 || parser.chunked(),
          "a transfer coding let through that is not read as chunked");
  const xterm::Request request = parser.release();
  std::string bytes;

  if (const auto authorization = request.find(field::authorization); authorization != request.end()) {
    CheckBasicAuthorization(authorization->value());
  }
  const bool websocket = xterm::IsWebsocketPath(request);
  if (websocket) CheckClientRequest(request);
  if (std::optional<xterm::http::message_generator> redirect = xterm::RedirectToCleanPath(request)) {
    Require(!websocket, "the terminal endpoint is redirected");
    const auto answer = ReadBack(std::move(*redirect), request, bytes);
    Require(answer.result() == status::moved_permanently, "a clean-path redirect that is not a 301");
    const std::string_view location = answer[field::location];
    CheckLocation(location);
    // Following the redirect arrives.
    const xterm::Request followed = xterm::testing::MakeRequest(request.method(), location);
    Require(!xterm::RedirectToCleanPath(followed), "a redirect to a path that is redirected again");
  }

  const auto answer = ReadBack(handleStatic(request), request, bytes);
  Require(bytes.find(kSecret) == std::string::npos, "a file outside the served directory was served");
  const status result = answer.result();
  const bool servedFile = result == status::ok || result == status::partial_content;
  const std::string_view path = xterm::SplitTarget(request.target()).path;
  const std::optional<std::string> decoded = xterm::DecodePercent(path);
  if (HasDotDot(path) || (decoded && HasDotDot(*decoded))) Require(!servedFile, "a path with \"..\" was served");
  if (result == status::moved_permanently) CheckLocation(answer[field::location]);
  if (result == status::partial_content && answer.count(field::content_range) != 0 &&
      request.method() != xterm::http::verb::head) {
    CheckContentRange(answer[field::content_range], answer.body().size());
  }
  return 0;
}
