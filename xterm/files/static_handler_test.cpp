/*
 * Sends requests through StaticHandler and checks what a client would read back, down to exact
 * headers and bodies. Many tests are tables: a local Case row holds a request and the answer it
 * must get, and SCOPED_TRACE tells which row failed. Ask serves the small tree `files` through one
 * shared handler, while tests about security headers, another root or stored encodings use
 * handlers of their own. The shared handlers are const, so tests may run in any order. The last
 * tests unpack the encodings held in staticFiles and compare them with the plain bytes.
 */
#include "xterm/files/static_handler.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <vector>

#include "xterm/http/http_test_support.h"

namespace xterm {
namespace {

using testing::MakeRequest;
using testing::RoundTrip;

// Each odd entry is there for a rule. "blob" and "notes" have no extension, yet are expected with
// different types, so the type has to come from their bytes; the blob is given its length of 4
// because it starts with a NUL. "a b&<c>.txt" needs escaping both in URLs and in HTML, and "x:y"
// holds a colon, which a relative link may not have in a bare first segment. "outside.txt" sits
// beside the root and must stay out of reach below it.
constexpr std::array<StoredFile, 10> files{{
    {"outside.txt", "not below the root\n"},
    {"static/assets/app.js", "let x = 1;\n"},
    {"static/assets/style.css", "body {}\n"},
    {"static/blob", std::string_view("\0\1\2\xff", 4)},
    {"static/digits.txt", "0123456789"},
    {"static/docs/a b&<c>.txt", "odd name\n"},
    {"static/docs/guide/index.html", "<p>guide</p>\n"},
    {"static/docs/x:y/z.txt", "colon\n"},
    {"static/index.html", "<p>home</p>\n"},
    {"static/notes", "plain words\n"},
}};
// Stops the build when an entry is added out of byte order. Equal neighbours would pass, so this
// does not catch a path listed twice.
static_assert(std::ranges::is_sorted(files, {}, &StoredFile::path));

// Keeps the default SecurityHeaders::none, so the tests that use it see just the headers the
// handler adds by itself.
const StaticHandler handler(files, "static");

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view text = "text/plain; charset=utf-8";
constexpr std::string_view notFound = "404 page not found\n";

// Puts one request to the shared handler. The request is a named local because both the handler
// and RoundTrip take it; an answer to HEAD, for one, announces a length but has no body, and
// cannot be read rightly without knowing the method.
http::response<http::string_body> Ask(
    http::verb method, std::string_view target,
    std::initializer_list<std::pair<http::field, std::string_view>> fields = {}) {
  const Request request = MakeRequest(method, target, fields);
  return RoundTrip(handler(request), request);
}

TEST(StaticHandler, AnswersFromTheTree) {
  struct Case {
    std::string_view target;
    http::status status;
    std::string_view contentType;  // "" where there must be none
    std::string_view location;     // likewise
    std::string_view body;
  };
  const auto ok = http::status::ok;
  const auto moved = http::status::moved_permanently;
  const auto missing = http::status::not_found;
  // Locations are relative to the requested URL. From "/digits.txt/" the base directory is
  // "/digits.txt/", so "../digits.txt" leads to "/digits.txt"; from "/assets" the base is "/", so
  // "assets/" suffices. "x:y/" alone would read as a URL of scheme "x", hence the "./" before it.
  // An escaped slash divides segments like a plain one, but ".." and empty segments are not
  // resolved: they name nothing and give a 404.
  for (const Case& c : std::initializer_list<Case>{
           {"/", ok, html, "", "<p>home</p>\n"},
           {"/?x=1", ok, html, "", "<p>home</p>\n"},
           {"/digits.txt", ok, text, "", "0123456789"},
           {"/assets/app.js", ok, "text/javascript; charset=utf-8", "", "let x = 1;\n"},
           {"/assets/style.css", ok, "text/css; charset=utf-8", "", "body {}\n"},
           {"/blob", ok, "application/octet-stream", "", std::string_view("\0\1\2\xff", 4)},
           {"/notes", ok, text, "", "plain words\n"},
           {"/docs/a%20b%26%3Cc%3E.txt", ok, text, "", "odd name\n"},
           {"/docs/guide/", ok, html, "", "<p>guide</p>\n"},
           {"/docs%2Fguide/", ok, html, "", "<p>guide</p>\n"},
           // Local redirects: relative, with the query kept.
           {"/index.html", moved, "", "./", ""},
           {"/index.html?x=1&y", moved, "", "./?x=1&y", ""},
           {"/docs/guide/index.html", moved, "", "./", ""},
           {"/assets", moved, "", "assets/", ""},
           {"/docs/guide?q", moved, "", "guide/?q", ""},
           {"/digits.txt/", moved, "", "../digits.txt", ""},
           {"/docs/x:y", moved, "", "./x:y/", ""},
           {"/docs/x:y/z.txt/", moved, "", "../z.txt", ""},
           // Nothing else is there.
           {"/static/index.html", missing, text, "", notFound},
           {"/outside.txt", missing, text, "", notFound},
           {"/ws/", missing, text, "", notFound},
           {"/missing", missing, text, "", notFound},
           {"/assets/index.html", missing, text, "", notFound},
           {"/docs/%2e%2e/index.html", missing, text, "", notFound},
           {"/docs%2F%2Fguide/", missing, text, "", notFound},
           {"/bad%zz", missing, text, "", notFound},
       }) {
    SCOPED_TRACE(c.target);
    const auto answer = Ask(http::verb::get, c.target);
    EXPECT_EQ(answer.result(), c.status);
    // Indexing an absent field yields an empty string, so "" in a row stands for a missing header
    // without a check of its own.
    EXPECT_EQ(answer[http::field::content_type], c.contentType);
    EXPECT_EQ(answer[http::field::location], c.location);
    EXPECT_EQ(answer.body(), c.body);
    EXPECT_EQ(answer.count(http::field::accept_ranges), c.status == ok ? 1u : 0u);
    // The handler was given no security headers, yet its error answers carry this one; files and
    // redirects here do not.
    EXPECT_EQ(answer.count("X-Content-Type-Options"), c.status == missing ? 1u : 0u);
    // Nothing of the server's own beyond what HTTP needs: no validators,
    // no name, but a Date.
    for (const http::field field : {http::field::last_modified, http::field::etag, http::field::server}) {
      EXPECT_EQ(answer.count(field), 0u) << field;
    }
    EXPECT_EQ(answer.count(http::field::date), 1u);
  }
}

// Directories exist only through the paths of the files below them: "guide/" is listed because of
// "static/docs/guide/index.html", and just once. The link and its label are escaped by different
// rules: in "a b&<c>.txt" the href turns the space and angle brackets into percent codes and
// leaves "&" alone, while the label keeps the space and turns "&", "<" and ">" into entities.
TEST(StaticHandler, ListsDirectoriesWithoutAnIndex) {
  struct Case {
    std::string_view target;
    std::string_view entries;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/assets/", "<a href=\"app.js\">app.js</a>\n<a href=\"style.css\">style.css</a>\n"},
           {"/docs/",
            "<a href=\"a%20b&%3Cc%3E.txt\">a b&amp;&lt;c&gt;.txt</a>\n"
            "<a href=\"guide/\">guide/</a>\n"
            "<a href=\"./x:y/\">x:y/</a>\n"},
       }) {
    SCOPED_TRACE(c.target);
    const auto answer = Ask(http::verb::get, c.target);
    EXPECT_EQ(answer.result(), http::status::ok);
    EXPECT_EQ(answer[http::field::content_type], html);
    // The whole page is compared, so any change to the listing's markup has to be made here as
    // well.
    EXPECT_EQ(answer.body(),
              "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n" +
                  std::string(c.entries) + "</pre>\n");
  }
}

TEST(StaticHandler, NoHtmlAnswerMayBeFramedWithOrWithoutTheOtherHeaders) {
  struct Case {
    http::verb method;
    std::string_view target;
    std::string_view range;
    bool html;
  };
  // The set chosen for the server must not decide whether HTML can be framed, so each row runs
  // against every set, including none.
  for (const SecurityHeaders headers : {SecurityHeaders::none, SecurityHeaders::http, SecurityHeaders::https}) {
    const StaticHandler guarded(files, "static", headers);
    // The last column tells whether the answer itself is HTML, not whether the file asked for is:
    // "/index.html" is false because it answers with a redirect, and "bytes=20-" on the ten digits
    // because it is refused in plain text.
    for (const Case& c : std::initializer_list<Case>{
             {http::verb::get, "/", "", true},
             {http::verb::head, "/", "", true},
             {http::verb::get, "/", "bytes=0-2", true},
             {http::verb::get, "/docs/guide/", "", true},
             {http::verb::get, "/assets/", "", true},
             {http::verb::post, "/docs/", "", true},
             {http::verb::get, "/digits.txt", "", false},
             {http::verb::get, "/assets/app.js", "", false},
             {http::verb::get, "/index.html", "", false},
             {http::verb::get, "/missing", "", false},
             {http::verb::get, "/digits.txt", "bytes=20-", false},
         }) {
      SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + std::string(c.target) + " " +
                   std::string(c.range) + " with set " + std::to_string(static_cast<int>(headers)));
      // Rows without a range still pass a Range field with an empty value. "/" must answer with
      // HTML all the same, so an empty value may not be refused like a malformed range.
      const Request request = MakeRequest(c.method, c.target, {{http::field::range, c.range}});
      const auto answer = RoundTrip(guarded(request), request);
      EXPECT_EQ(answer[http::field::content_type].starts_with("text/html"), c.html);
      // HTML is guarded under every set; other answers only when the server has a set of its own.
      const bool framing = c.html || headers != SecurityHeaders::none;
      // One of each, the policy merged with the rest where there is more.
      ASSERT_EQ(answer.count("X-Frame-Options"), framing ? 1u : 0u);
      // Asserts, since the checks below read the single value; with two fields, indexing would
      // show just one of them. A failure here ends the test, with the rows and sets still to come.
      ASSERT_EQ(answer.count("Content-Security-Policy"), framing ? 1u : 0u);
      if (!framing) continue;
      EXPECT_EQ(answer["X-Frame-Options"], "DENY");
      const std::string_view policy = answer["Content-Security-Policy"];
      // The framing rule is either the entire policy or its last directive, after a semicolon.
      EXPECT_TRUE(policy == "frame-ancestors 'none'" || policy.ends_with("; frame-ancestors 'none'")) << policy;
      // Under none the policy must be the framing rule alone, and under the other sets it must
      // hold more, so that adding the rule has not replaced the server's policy.
      EXPECT_EQ(policy.size() > std::string_view("frame-ancestors 'none'").size(), headers != SecurityHeaders::none);
    }
  }
}

// With an empty root no prefix is put before the path, so "/outside.txt" finds the entry that the
// handler rooted at "static" answers with a 404.
TEST(StaticHandler, ServesTheWholeTreeUnderAnEmptyRoot) {
  const StaticHandler whole(files, "");
  const Request request = MakeRequest(http::verb::get, "/outside.txt");
  EXPECT_EQ(RoundTrip(whole(request), request).body(), "not below the root\n");
}

TEST(StaticHandler, HonoursByteRanges) {
  struct Case {
    std::string_view range;
    http::status status;
    std::string_view contentRange;  // "" where there must be none
    std::string_view body;
  };
  const auto partial = http::status::partial_content;
  const auto unsatisfiable = http::status::range_not_satisfiable;
  const std::string_view refusal = "416 requested range not satisfiable\n";
  // Both ends count, so "2-4" is three bytes. "-3" means the last three: 10 - 3 = 7, giving 7-9.
  // An end past the file is cut to 9, and "-20" to the whole file, though still as a 206. In "
  // 20-30 , 1-1" the first range starts past the end and is dropped, and the one left goes out as
  // a single range, not as multipart. "0-7,2-9" asks for 8 + 8 = 16 bytes of a file of 10, so the
  // file is sent whole.
  for (const Case& c : std::initializer_list<Case>{
           {"bytes=2-4", partial, "bytes 2-4/10", "234"},
           {"bytes=-3", partial, "bytes 7-9/10", "789"},
           {"bytes=8-", partial, "bytes 8-9/10", "89"},
           {"bytes=5-100", partial, "bytes 5-9/10", "56789"},
           {"bytes= 20-30 , 1-1", partial, "bytes 1-1/10", "1"},
           {"bytes=-20", partial, "bytes 0-9/10", "0123456789"},
           // Asking for more than the file, or in another unit, gets it whole.
           {"bytes=0-7,2-9", http::status::ok, "", "0123456789"},
           {"items=0-1", http::status::ok, "", "0123456789"},
           // Nothing satisfiable, or nothing readable.
           {"bytes=10-", unsatisfiable, "bytes */10", refusal},
           {"bytes=-0", unsatisfiable, "bytes */10", refusal},
           {"bytes=", unsatisfiable, "bytes */10", refusal},
           {"bytes=5-2", unsatisfiable, "bytes */10", refusal},
           {"bytes=1", unsatisfiable, "bytes */10", refusal},
           {"bytes=a-2", unsatisfiable, "bytes */10", refusal},
           {"bytes=+1-2", unsatisfiable, "bytes */10", refusal},
       }) {
    SCOPED_TRACE(c.range);
    const auto answer = Ask(http::verb::get, "/digits.txt", {{http::field::range, c.range}});
    EXPECT_EQ(answer.result(), c.status);
    EXPECT_EQ(answer[http::field::content_range], c.contentRange);
    EXPECT_EQ(answer.body(), c.body);
  }
}

// The handler sends neither an ETag nor a Last-Modified, so a validator in If-Range can match
// nothing. The client may hold part of another state of the file, and gets all ten bytes rather
// than a piece to join to it.
TEST(StaticHandler, IgnoresRangesUnderAnIfRangeItCannotValidate) {
  const auto answer = Ask(http::verb::get, "/digits.txt",
                          {{http::field::range, "bytes=2-4"}, {http::field::if_range, "\"v1\""}});
  EXPECT_EQ(answer.result(), http::status::ok);
  EXPECT_EQ(answer.body(), "0123456789");
}

// The parts of a multipart/byteranges body, each as its header block and data.
std::vector<std::pair<std::string, std::string>> SplitParts(const std::string& body, const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> parts;
  const std::string delimiter = "--" + boundary;
  // The first delimiter opens the body with no line break before it; the later ones are found by
  // the CRLF in front of them.
  std::size_t at = body.find(delimiter + "\r\n");
  EXPECT_EQ(at, 0u);
  // The closing delimiter has "--" where the others have CRLF. Both are two characters, so the
  // same length serves for comparing here and for skipping below.
  while (at != std::string::npos && body.compare(at, delimiter.size() + 2, delimiter + "--") != 0) {
    const std::size_t head = at + delimiter.size() + 2;
    // Steps past the blank line, so that the header block keeps its final CRLF pair and the data
    // starts right after it.
    const std::size_t data = body.find("\r\n\r\n", head) + 4;
    const std::size_t next = body.find("\r\n" + delimiter, data);
    parts.emplace_back(body.substr(head, data - head), body.substr(data, next - data));
    // The CRLF before a delimiter belongs to the delimiter and not to the data, so it is skipped
    // to leave `at` on the dashes. npos is passed on unchanged, as adding 2 would wrap it to a
    // small valid index.
    at = next == std::string::npos ? next : next + 2;
  }
  // Nothing may follow the closing delimiter but its own CRLF.
  EXPECT_EQ(body.substr(at), delimiter + "--\r\n");
  return parts;
}

// "0-1,-2" asks for 2 + 2 = 4 bytes of 10, few enough to be sent as parts, and "-2" resolves to
// 8-9. Asking twice gives two boundaries to compare.
TEST(StaticHandler, SendsSeveralRangesAsMultipartWithAFreshBoundary) {
  const std::string_view prefix = "multipart/byteranges; boundary=";
  std::vector<std::string> boundaries;
  for (int i = 0; i < 2; ++i) {
    const auto answer = Ask(http::verb::get, "/digits.txt", {{http::field::range, "bytes=0-1,-2"}});
    EXPECT_EQ(answer.result(), http::status::partial_content);
    const std::string type(answer[http::field::content_type]);
    // Must hold before the prefix is cut off, or what is left would not be the boundary SplitParts
    // needs.
    ASSERT_TRUE(type.starts_with(prefix));
    boundaries.push_back(type.substr(prefix.size()));
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Content-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/10\r\n\r\n", "01"},
        {"Content-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 8-9/10\r\n\r\n", "89"},
    };
    EXPECT_EQ(SplitParts(answer.body(), boundaries.back()), expected);
  }
  // The length is fixed while the characters change, so the size of a multipart answer does not
  // depend on the boundary drawn.
  EXPECT_EQ(boundaries[0].size(), 60u);
  EXPECT_NE(boundaries[0], boundaries[1]);
}

TEST(StaticHandler, AnswersHeadWithTheHeadersOfGet) {
  struct Case {
    std::string_view target;
    std::string_view range;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/digits.txt", ""},
           {"/digits.txt", "bytes=1-3"},
           {"/digits.txt", "bytes=0-1,5-6"},
           {"/docs/", ""},
           {"/assets", ""},
           {"/missing", ""},
       }) {
    SCOPED_TRACE(std::string(c.target) + " " + std::string(c.range));
    const auto get = Ask(http::verb::get, c.target, {{http::field::range, c.range}});
    const auto head = Ask(http::verb::head, c.target, {{http::field::range, c.range}});
    EXPECT_EQ(head.result(), get.result());
    EXPECT_EQ(head.body(), "");
    // HEAD has to announce the size of the body that GET sends. For several ranges this works
    // across two separate answers only because boundaries are equally long; for the redirect the
    // field must be there and say 0.
    EXPECT_EQ(head[http::field::content_length], std::to_string(get.body().size()));
    EXPECT_EQ(head[http::field::content_range], get[http::field::content_range]);
    EXPECT_EQ(head[http::field::location], get[http::field::location]);
    // Multipart boundaries differ from answer to answer, though not in length.
    if (c.range.find(',') == std::string_view::npos) {
      EXPECT_EQ(head[http::field::content_type], get[http::field::content_type]);
    }
  }
}

TEST(StaticHandler, AnswersInTheRequestsVersionAndConnectionMode) {
  struct Case {
    unsigned version;
    std::string_view connection;
    bool keepAlive;
  };
  // HTTP/1.1 keeps the connection open unless told to close, and HTTP/1.0 closes it unless asked
  // to keep it alive. Versions are written as major times ten plus minor, so 11 is HTTP/1.1.
  for (const Case& c : std::initializer_list<Case>{
           {11, "", true},
           {11, "close", false},
           {10, "", false},
           {10, "keep-alive", true},
       }) {
    SCOPED_TRACE(std::to_string(c.version) + " " + std::string(c.connection));
    Request request = MakeRequest(http::verb::get, "/digits.txt", {}, c.version);
    // Left out when empty, so that those rows test the default of the version and not an empty
    // Connection field.
    if (!c.connection.empty()) request.set(http::field::connection, c.connection);
    const auto answer = RoundTrip(handler(request), request);
    EXPECT_EQ(answer.version(), c.version);
    EXPECT_EQ(answer.keep_alive(), c.keepAlive);
    EXPECT_EQ(answer.body(), "0123456789");
  }
}

// The handler does not look for GET: a POST to a file gets the file, not a 405.
TEST(StaticHandler, TreatsAllMethodsAlike) {
  const auto answer = Ask(http::verb::post, "/digits.txt");
  EXPECT_EQ(answer.result(), http::status::ok);
  EXPECT_EQ(answer.body(), "0123456789");
}

// One file stored with both encodings, marked so that a test sees which one
// went out, beside the same file stored plain.
constexpr std::string_view script = "let packed = 1;\n";
// The stored encodings are markers, not real gzip or brotli data. That works because the handler
// sends stored bytes as they are and neither packs nor unpacks them.
constexpr std::array<StoredFile, 1> encodedFiles{{{"static/app.js", script, "gzip bytes", "brotli bytes"}}};
// Same path and same plain bytes, with the encodings left empty, so that any difference between
// the two handlers' answers comes from the encodings.
constexpr std::array<StoredFile, 1> plainFiles{{{"static/app.js", script}}};
const StaticHandler encodedHandler(encodedFiles, "static");
const StaticHandler plainHandler(plainFiles, "static");

// The bytes of an answer without its Date line, which moves with the clock.
std::string WithoutDate(std::string bytes) {
  // Erases from the CRLF before the field up to, but not including, the CRLF after it, so the
  // lines on either side stay apart. The second search starts 2 further on, or it would find the
  // first CRLF again. Without a Date the bytes come back unchanged.
  const std::size_t date = bytes.find("\r\nDate: ");
  if (date != std::string::npos) bytes.erase(date, bytes.find("\r\n", date + 2) - date);
  return bytes;
}

TEST(StaticHandler, AnswersWithoutAcceptEncodingAsIfNothingWereCompressed) {
  using Fields = std::initializer_list<std::pair<http::field, std::string_view>>;
  struct Case {
    http::verb method;
    Fields fields;
  };
  // The script is 16 bytes long, so "bytes=99-" covers the refusal and the other ranges the
  // partial answers. The If-Range row covers the fall back to the whole file.
  for (const Case& c : std::initializer_list<Case>{
           {http::verb::get, {}},
           {http::verb::head, {}},
           {http::verb::get, {{http::field::range, "bytes=2-4"}}},
           {http::verb::get, {{http::field::range, "bytes=-3"}}},
           {http::verb::get, {{http::field::range, "bytes=99-"}}},
           {http::verb::get, {{http::field::range, "bytes=2-4"}, {http::field::if_range, "\"v1\""}}},
           // A range is always of the plain bytes, whatever codings are taken.
           {http::verb::get, {{http::field::range, "bytes=2-4"}, {http::field::accept_encoding, "gzip, br"}}},
           {http::verb::head, {{http::field::range, "bytes=-3"}, {http::field::accept_encoding, "gzip"}}},
       }) {
    const Request request = MakeRequest(c.method, "/app.js", c.fields);
    const std::string encoded = testing::Serialise(encodedHandler(request));
    // The rows have no short name, so a failure shows the full answer instead.
    SCOPED_TRACE(encoded);
    EXPECT_EQ(WithoutDate(encoded), WithoutDate(testing::Serialise(plainHandler(request))));
    // Also holds for the rows that do send Accept-Encoding: a range is cut from the plain bytes
    // whatever that field says, so the answer does not vary with it.
    EXPECT_EQ(encoded.find("Vary"), std::string::npos);
  }
}

TEST(StaticHandler, SendsTheStoredEncodingTheRequestTakesMost) {
  struct Case {
    std::string_view acceptEncoding;
    std::string_view coding;  // "" for the plain bytes
  };
  // The higher q-value wins, and brotli wins a tie, as in "gzip;q=0.5, br;q=0.5". "*" stands for
  // the codings not named, so "br;q=0, *" leaves gzip. Names and the "q" are read without regard
  // to case, "x-gzip" counts as gzip, and a parameter other than q, as in "gzip;level=9", changes
  // nothing. When no stored coding is accepted, the plain bytes go out with a 200, never an error.
  for (const Case& c : std::initializer_list<Case>{
           {"gzip, deflate, br", "br"},
           {"gzip", "gzip"},
           {"GZIP", "gzip"},
           {"x-gzip", "gzip"},
           {"br", "br"},
           {"deflate", ""},
           {"identity", ""},
           {"", ""},
           {"*", "br"},
           {"br;q=0, *", "gzip"},
           {"gzip;q=0", ""},
           {"gzip; q=0.000", ""},
           {"gzip;Q=0, br;q=0", ""},
           {"*;q=0", ""},
           {"gzip;q=1, br;q=0.5", "gzip"},
           {"gzip;q=0.5, br;q=0.5", "br"},
           {"gzip;q=0.001", "gzip"},
           {" gzip ; q=0.8 , br ; q=0.9 ", "br"},
           // A malformed q-value does not accept.
           {"gzip;q=2", ""},
           {"gzip;q=1.5", ""},
           {"gzip;q=0.0001", ""},
           {"gzip;q=abc, br;q=", ""},
           {"gzip;level=9", "gzip"},
       }) {
    SCOPED_TRACE(c.acceptEncoding);
    for (const http::verb method : {http::verb::get, http::verb::head}) {
      const Request request = MakeRequest(method, "/app.js", {{http::field::accept_encoding, c.acceptEncoding}});
      const auto answer = RoundTrip(encodedHandler(request), request);
      const std::string_view body = c.coding == "br" ? "brotli bytes" : c.coding == "gzip" ? "gzip bytes" : script;
      EXPECT_EQ(answer.result(), http::status::ok);
      EXPECT_EQ(answer[http::field::content_encoding], c.coding);
      EXPECT_EQ(answer[http::field::content_type], "text/javascript; charset=utf-8");
      // Expected for the plain bytes too: once the choice has been made from Accept-Encoding, a
      // cache must not hand this answer to a client that sends another value.
      EXPECT_EQ(answer[http::field::vary], "Accept-Encoding");
      // The length is that of the bytes chosen, for HEAD as well, and not that of the plain file.
      EXPECT_EQ(answer[http::field::content_length], std::to_string(body.size()));
      EXPECT_EQ(answer.body(), method == http::verb::head ? "" : body);
      // Ranges of an encoding are not offered: a range is of the plain bytes.
      EXPECT_EQ(answer.count(http::field::accept_ranges), c.coding.empty() ? 1u : 0u);
      EXPECT_EQ(answer.count(http::field::etag), 0u);
    }
  }
}

TEST(StaticHandler, ReadsEveryAcceptEncodingField) {
  Request request = MakeRequest(http::verb::get, "/app.js");
  // insert adds a second field where set would replace the first. Read together they say "br;q=0,
  // gzip"; the first field alone would leave nothing but the plain bytes.
  request.insert(http::field::accept_encoding, "br;q=0");
  request.insert(http::field::accept_encoding, "gzip");
  EXPECT_EQ(RoundTrip(encodedHandler(request), request)[http::field::content_encoding], "gzip");
}

// Equal bytes also mean that no Vary is added for a file with just one form to send.
TEST(StaticHandler, PlainFilesIgnoreAcceptEncoding) {
  const Request request = MakeRequest(http::verb::get, "/app.js", {{http::field::accept_encoding, "gzip, br"}});
  EXPECT_EQ(WithoutDate(testing::Serialise(plainHandler(request))),
            WithoutDate(testing::Serialise(plainHandler(MakeRequest(http::verb::get, "/app.js")))));
}

std::string Gunzip(std::string_view packed) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper and nothing else, so raw deflate
  // or zlib data fails here. The zeroed stream selects zlib's own allocator.
  EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
  // zlib declares its input pointer without const by default, but inflate only reads from it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  int status = Z_OK;
  // Ends at the end of the stream or at the first error. Input that is cut short stops it too, as
  // inflate reports an error once it can make no progress.
  while (status == Z_OK) {
    char chunk[16384];
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    // avail_out holds the space left over, so the difference is what this round produced; the last
    // chunk is usually not full.
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  // Reached only after zlib has checked the CRC and length in the gzip trailer. The next check
  // makes sure that no bytes follow it.
  EXPECT_EQ(status, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u);
  inflateEnd(&stream);
  return out;
}

// Unpacks in one call into a buffer of `size` bytes, which has to be enough for the whole output,
// or the call does not succeed. `written` goes in as the capacity and comes back as the count of
// bytes produced, to which the string is then cut.
std::string Unbrotli(std::string_view packed, std::size_t size) {
  std::string out(size, '\0');
  std::size_t written = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(packed.size(), reinterpret_cast<const std::uint8_t*>(packed.data()), &written,
                                    reinterpret_cast<std::uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(written);
  return out;
}

TEST(StaticFiles, PageIsStoredInBothEncodingsThatUnpackToItsBytes) {
  std::vector<std::string> both;
  for (const StoredFile& file : staticFiles) {
    SCOPED_TRACE(file.path);
    // Either encoding may be missing; one that is there must unpack to exactly the plain bytes,
    // since a client gets it in their place.
    if (!file.gzip.empty()) {
      EXPECT_EQ(Gunzip(file.gzip), file.data);
    }
    // One byte to spare shows that the output ends where the file does.
    if (!file.brotli.empty()) {
      EXPECT_EQ(Unbrotli(file.brotli, file.data.size() + 1), file.data);
    }
    // Notes the extension, dot included, of each file stored both ways; such a path needs a dot.
    if (!file.gzip.empty() && !file.brotli.empty()) both.push_back(std::string(file.path.substr(file.path.rfind('.'))));
  }
  std::ranges::sort(both);
  // Duplicates are kept, so this asks for exactly one file of each of these types with both
  // encodings. Storing a second script both ways would need another ".js" here.
  EXPECT_EQ(both, (std::vector<std::string>{".css", ".html", ".js", ".svg"}));
}

TEST(StaticFiles, BrowserGetsThePageCompressed) {
  const StaticHandler page(staticFiles, "static");
  const auto index = std::ranges::find(staticFiles, std::string_view("static/index.html"), &StoredFile::path);
  // Asserts because the entry is dereferenced below.
  ASSERT_NE(index, staticFiles.end());
  for (const std::string_view coding : {"br", "gzip"}) {
    const Request request = MakeRequest(http::verb::get, "/", {{http::field::accept_encoding, coding}});
    const auto answer = RoundTrip(page(request), request);
    EXPECT_EQ(answer[http::field::content_encoding], coding);
    // Unpacks what was actually sent, so a body that does not match its Content-Encoding fails
    // even when the header is right.
    EXPECT_EQ(coding == "br" ? Unbrotli(answer.body(), index->data.size() + 1) : Gunzip(answer.body()), index->data);
  }
}

}  // namespace
}  // namespace xterm
