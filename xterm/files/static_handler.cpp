#include "xterm/files/static_handler.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/optional.hpp>

#include "xterm/base/ascii.h"
#include "xterm/http/plain_answer.h"
#include "xterm/http/respond.h"
#include "xterm/http/url.h"
#include "xterm/files/mime_types.h"

namespace xterm {

namespace {

/// What a path in the tree names.
struct Entry {
  enum class Kind { missing, file, directory };
  Kind kind = Kind::missing;
  const StoredFile* file = nullptr;  ///< a file's name and bytes
};

/// One entry of a directory listing.
struct ListedName {
  std::string_view name;
  bool directory = false;
  auto operator<=>(const ListedName&) const = default;
};

/// One satisfiable byte range of a file.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

/// A body of text pieces, each followed by a view of stored bytes; the
/// stored bytes go out without being copied. It carries multipart answers.
struct PiecesBody {
  struct Piece {
    std::string text;
    std::string_view bytes;
  };
  using value_type = std::vector<Piece>;

  static std::uint64_t size(const value_type& pieces) {
    std::uint64_t total = 0;
    for (const Piece& piece : pieces) total += piece.text.size() + piece.bytes.size();
    return total;
  }

  class writer {
   public:
    using const_buffers_type = std::vector<boost::asio::const_buffer>;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& pieces) {
      for (const Piece& piece : pieces) {
        buffers_.emplace_back(piece.text.data(), piece.text.size());
        buffers_.emplace_back(piece.bytes.data(), piece.bytes.size());
      }
    }

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      return {{buffers_, false}};
    }

   private:
    const_buffers_type buffers_;
  };
};

/// The paths of the tree's files in the directory `path` start with this.
std::string DirectoryPrefix(std::string_view path) {
  return path.empty() ? std::string() : std::string(path) + '/';
}

/// The first file whose path is not less than `path`.
FileTree::iterator LowerBound(FileTree tree, std::string_view path) {
  return std::ranges::lower_bound(tree, path, {}, &StoredFile::path);
}

/// Looks up a path without a trailing "/"; "" is the tree's root.
Entry Find(FileTree tree, std::string_view path) {
  auto file = LowerBound(tree, path);
  if (file != tree.end() && file->path == path) return {Entry::Kind::file, &*file};
  const std::string prefix = DirectoryPrefix(path);
  file = LowerBound(tree, prefix);
  if (file != tree.end() && file->path.starts_with(prefix)) return {Entry::Kind::directory, {}};
  return {};
}

/// The HTML listing of a directory, as browsers are sent it.
std::string Listing(FileTree tree, std::string_view directory) {
  const std::string prefix = DirectoryPrefix(directory);
  std::vector<ListedName> names;
  for (auto file = LowerBound(tree, prefix);
       file != tree.end() && file->path.starts_with(prefix); ++file) {
    const std::string_view rest = file->path.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    names.push_back({rest.substr(0, slash), slash != std::string_view::npos});
  }
  std::ranges::sort(names);
  // Iterator form: clang 14 cannot instantiate libstdc++ 12's ranges::subrange.
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::string html = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const ListedName& entry : names) {
    const std::string name = std::string(entry.name) + (entry.directory ? "/" : "");
    // A ':' in the name would make the link read as a URL scheme.
    const std::string href = (name.find(':') != std::string::npos ? "./" : "") + EscapePath(name);
    html += "<a href=\"" + href + "\">" + EscapeHtml(name) + "</a>\n";
  }
  html += "</pre>\n";
  return html;
}

/// The last segment of a raw URL path, without a trailing "/".
std::string_view LastSegment(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  return path.substr(path.rfind('/') + 1);
}

/// A 301 to a location relative to the request, keeping its query.
http::message_generator LocalRedirect(const Request& request, std::string location, std::string_view query,
                                      SecurityHeaders headers) {
  if (!query.empty()) location.append("?").append(query);
  http::response<http::empty_body> response(http::status::moved_permanently, request.version());
  response.set(http::field::location, EscapeLocation(location));
  return Respond(request, std::move(response), headers);
}

/// A short plain-text error answer.
http::response<http::string_body> PlainError(http::status status, std::string text) {
  http::response<http::string_body> response;
  response.result(status);
  SetPlainText(response, std::move(text));
  return response;
}

/// Reads a decimal byte position: digits only.
std::optional<std::uint64_t> ParsePosition(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

/// Reads a q-value: "0" or "1", or either with a dot and up to three digits,
/// at most 1.
std::optional<double> QValue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  if (text.size() == 1) return text[0] - '0';
  const std::string_view fraction = text.substr(2);
  if (text[1] != '.' || fraction.size() > 3 || fraction.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  double value = text[0] - '0';
  double scale = 0.1;
  for (const char digit : fraction) {
    value += (digit - '0') * scale;
    scale /= 10;
  }
  if (value > 1) return std::nullopt;
  return value;
}

/// The satisfiable ranges of a Range header over a file of `size` bytes, in
/// the order asked. Empty when the header asks for the whole file (it is
/// absent, or in a unit other than bytes); nothing when it is malformed or
/// no range is satisfiable.
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view header, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  std::vector<ByteRange> ranges;
  if (!EqualsIgnoringCase(header.substr(0, unit.size()), unit)) return ranges;
  header.remove_prefix(unit.size());
  while (!header.empty()) {
    const std::size_t comma = std::min(header.find(','), header.size());
    const std::string_view part = TrimBlanks(header.substr(0, comma));
    header.remove_prefix(std::min(comma + 1, header.size()));
    if (part.empty()) continue;
    const std::size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first = TrimBlanks(part.substr(0, dash));
    const std::string_view last = TrimBlanks(part.substr(dash + 1));
    if (first.empty()) {
      // "-N": the last N bytes.
      const std::optional<std::uint64_t> length = ParsePosition(last);
      if (!length) return std::nullopt;
      if (const std::uint64_t kept = std::min(*length, size); kept > 0) ranges.push_back({size - kept, kept});
      continue;
    }
    const std::optional<std::uint64_t> start = ParsePosition(first);
    const std::optional<std::uint64_t> end = last.empty() ? std::optional(std::numeric_limits<std::uint64_t>::max()) : ParsePosition(last);
    if (!start || !end || *end < *start) return std::nullopt;
    // A range that starts beyond the end is dropped; one that ends there is cut.
    if (*start < size) ranges.push_back({*start, std::min(*end, size - 1) - *start + 1});
  }
  if (ranges.empty()) return std::nullopt;
  return ranges;
}

std::string ContentRange(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) + "/" +
         std::to_string(size);
}

/// A fresh multipart boundary, or nothing when no random bytes are to be had.
std::optional<std::string> RandomBoundary() {
  static constexpr std::string_view hex = "0123456789abcdef";
  std::array<unsigned char, 30> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  std::string boundary;
  for (const unsigned char byte : bytes) boundary.append({hex[byte >> 4], hex[byte & 15]});
  return boundary;
}

/// A 206 with each range as one part of a multipart/byteranges body.
http::message_generator MultipartAnswer(const Request& request, std::string_view data, std::string_view type,
                                        const std::vector<ByteRange>& ranges, const std::string& boundary,
                                        SecurityHeaders headers) {
  http::response<PiecesBody> response(http::status::partial_content, request.version());
  response.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
  response.set(http::field::accept_ranges, "bytes");
  std::string delimiter = "--" + boundary + "\r\n";
  for (const ByteRange& range : ranges) {
    response.body().push_back({delimiter + "Content-Type: " + std::string(type) + "\r\n" +
                                   "Content-Range: " + ContentRange(range, data.size()) + "\r\n\r\n",
                               data.substr(range.start, range.length)});
    delimiter = "\r\n--" + boundary + "\r\n";
  }
  response.body().push_back({"\r\n--" + boundary + "--\r\n", {}});
  return Respond(request, std::move(response), headers);
}

/// How much a request's Accept-Encoding fields want `coding` (and its
/// `alias`): its q-value, or that of "*" when it is not named; 0 when
/// neither is there, and for a malformed q-value.
double CodingWeight(const Request& request, std::string_view coding, std::string_view alias) {
  std::optional<double> named, any;
  for (auto field = request.find(http::field::accept_encoding);
       field != request.end() && field->name() == http::field::accept_encoding; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      const std::size_t comma = std::min(list.find(','), list.size());
      std::string_view element = list.substr(0, comma);
      list.remove_prefix(std::min(comma + 1, list.size()));
      const std::size_t semicolon = std::min(element.find(';'), element.size());
      const std::string_view name = TrimBlanks(element.substr(0, semicolon));
      element.remove_prefix(semicolon);
      double weight = 1;
      while (!element.empty()) {
        element.remove_prefix(1);
        const std::size_t next = std::min(element.find(';'), element.size());
        const std::string_view parameter = TrimBlanks(element.substr(0, next));
        element.remove_prefix(next);
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos || !EqualsIgnoringCase(TrimBlanks(parameter.substr(0, equals)), "q")) {
          continue;
        }
        weight = QValue(TrimBlanks(parameter.substr(equals + 1))).value_or(0);
      }
      if (EqualsIgnoringCase(name, coding) || EqualsIgnoringCase(name, alias)) {
        named = std::max(named.value_or(0), weight);
      } else if (name == "*") {
        any = std::max(any.value_or(0), weight);
      }
    }
  }
  return named.value_or(any.value_or(0));
}

/// A stored encoding of a file and its Content-Encoding name.
struct Encoded {
  std::string_view coding;
  std::string_view bytes;
};

/// The stored encoding the request takes most, brotli on a tie; nothing when
/// it takes none of those stored.
std::optional<Encoded> ChooseEncoding(const Request& request, const StoredFile& file) {
  const double brotli = file.brotli.empty() ? 0 : CodingWeight(request, "br", "br");
  const double gzip = file.gzip.empty() ? 0 : CodingWeight(request, "gzip", "x-gzip");
  if (brotli > 0 && brotli >= gzip) return Encoded{"br", file.brotli};
  if (gzip > 0) return Encoded{"gzip", file.gzip};
  return std::nullopt;
}

/// A file's bytes, or the byte ranges the request asks for. A request that
/// names content codings and asks for no range may get a stored encoding;
/// ranges are always of the bytes themselves.
http::message_generator FileAnswer(const Request& request, const StoredFile& file, SecurityHeaders headers) {
  const std::string_view data = file.data;
  const std::string_view type = ContentType(file.path, data);
  const bool negotiated = request.count(http::field::accept_encoding) != 0 && request.count(http::field::range) == 0 &&
                          (!file.gzip.empty() || !file.brotli.empty());
  if (negotiated) {
    if (const std::optional<Encoded> encoded = ChooseEncoding(request, file)) {
      http::response<http::span_body<const char>> response(http::status::ok, request.version());
      response.set(http::field::content_type, type);
      response.set(http::field::content_encoding, encoded->coding);
      response.set(http::field::vary, "Accept-Encoding");
      response.body() = {encoded->bytes.data(), encoded->bytes.size()};
      return Respond(request, std::move(response), headers);
    }
  }
  const std::uint64_t size = data.size();
  // No validator is sent, so an If-Range condition can never hold.
  const std::string_view rangeHeader =
      request.count(http::field::if_range) != 0 ? std::string_view() : std::string_view(request[http::field::range]);
  std::optional<std::vector<ByteRange>> ranges = ParseRanges(rangeHeader, size);
  if (!ranges) {
    auto response = PlainError(http::status::range_not_satisfiable, "416 requested range not satisfiable\n");
    response.set(http::field::content_range, "bytes */" + std::to_string(size));
    return Respond(request, std::move(response), headers);
  }
  std::uint64_t asked = 0;
  for (const ByteRange& range : *ranges) asked += range.length;
  // Ranges that add up to more than the file (overlapping ones, or a hostile
  // request) get the whole file instead.
  if (asked > size) ranges->clear();
  if (ranges->size() > 1) {
    if (const std::optional<std::string> boundary = RandomBoundary()) {
      return MultipartAnswer(request, data, type, *ranges, *boundary, headers);
    }
    // A guessable boundary could clash with the data; the whole file cannot.
    ranges->clear();
  }

  http::response<http::span_body<const char>> response(http::status::ok, request.version());
  response.set(http::field::content_type, type);
  response.set(http::field::accept_ranges, "bytes");
  // The answer would have been encoded for other codings.
  if (negotiated) response.set(http::field::vary, "Accept-Encoding");
  std::string_view sent = data;
  if (ranges->size() == 1) {
    const ByteRange& range = ranges->front();
    response.result(http::status::partial_content);
    response.set(http::field::content_range, ContentRange(range, size));
    sent = data.substr(range.start, range.length);
  }
  response.body() = {sent.data(), sent.size()};
  return Respond(request, std::move(response), headers);
}

}  // namespace

StaticHandler::StaticHandler(FileTree tree, std::string_view root, SecurityHeaders headers)
    : tree_(tree), prefix_(DirectoryPrefix(root)), headers_(headers) {}

http::message_generator StaticHandler::operator()(const Request& request) const {
  const Target target = SplitTarget(request.target());
  const std::optional<std::string> path = DecodePercent(target.path);
  // Dot segments and empty ones may still arrive escaped ("%2e%2e"); they name
  // nothing in the tree.
  if (!path || !path->starts_with('/') || CleanPath(*path) != *path) return NotFound(request, headers_);

  std::string stored = prefix_ + path->substr(1);
  if (stored.ends_with('/')) stored.pop_back();
  const Entry entry = Find(tree_, stored);
  if (entry.kind == Entry::Kind::missing) return NotFound(request, headers_);
  const bool trailingSlash = path->ends_with('/');
  // An index page is only ever served as its directory.
  if (path->ends_with("/index.html")) return LocalRedirect(request, "./", target.query, headers_);
  if (entry.kind == Entry::Kind::directory && !trailingSlash) {
    const std::string_view name = LastSegment(target.path);
    // As in the listing, a ':' must not read as a URL scheme.
    const std::string_view dot = name.find(':') != std::string_view::npos ? "./" : "";
    return LocalRedirect(request, std::string(dot) + std::string(name) + "/", target.query, headers_);
  }
  if (entry.kind == Entry::Kind::file && trailingSlash) {
    return LocalRedirect(request, "../" + std::string(LastSegment(target.path)), target.query, headers_);
  }
  if (entry.kind == Entry::Kind::file) return FileAnswer(request, *entry.file, headers_);

  const std::string index = DirectoryPrefix(stored) + "index.html";
  if (const Entry page = Find(tree_, index); page.kind == Entry::Kind::file) {
    return FileAnswer(request, *page.file, headers_);
  }
  http::response<http::string_body> response(http::status::ok, request.version(), Listing(tree_, stored));
  response.set(http::field::content_type, "text/html; charset=utf-8");
  return Respond(request, std::move(response), headers_);
}

}  // namespace xterm
