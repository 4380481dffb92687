/*
 * Covers the prefix from its check to the answer a client receives. The first two tests run tables
 * of inputs through BasePathFault, TrimBasePath and MoveUnderBasePath. The last two build a
 * PrefixedTree over a small constant tree, first inspecting its entries and then serving them
 * through a StaticHandler. In both, the PrefixedTree must outlive what is taken from it, because
 * the entries view its strings.
 */
#include "xterm/files/base_path.h"

#include <gtest/gtest.h>

#include <array>

#include "xterm/http/http_test_support.h"
#include "xterm/files/static_handler.h"

namespace xterm {
namespace {

using testing::MakeRequest;
using testing::RoundTrip;

// Each refused text has one kind of fault, and the table names a piece of the message expected for
// it. "/..." is accepted because whole segments are compared with "." and "..", not their
// beginnings.
TEST(BasePathFault, AcceptsCleanAbsolutePathsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;  // as the server uses it
    std::string_view fault;    // part of why it is refused; "" when accepted
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/term", "/term", ""},
           {"/term/", "/term", ""},
           {"/", "", ""},
           {"/a/b.c/d-e_f~", "/a/b.c/d-e_f~", ""},
           {"/t%C3%A9rm", "/t%C3%A9rm", ""},
           {"/\xc3\xa9t\xc3\xa9", "/\xc3\xa9t\xc3\xa9", ""},
           {"/...", "/...", ""},
           {"", "", "start with /"},
           {"term", "", "start with /"},
           {"http://host/term", "", "start with /"},
           {"//", "", "empty segment"},
           {"//term", "", "empty segment"},
           {"/a//b", "", "empty segment"},
           {"/term//", "", "empty segment"},
           {"/a/./b", "", ". or .."},
           {"/a/..", "", ". or .."},
           {"/../a", "", ". or .."},
           {"/.", "", ". or .."},
           {"/term?x=1", "", "query"},
           {"/term#top", "", "fragment"},
           {"/a b", "", "space"},
           {"/a\tb", "", "control"},
           {"/a\nb", "", "control"},
           {"/a\x7f", "", "control"},
           {"/a\\b", "", "\\"},
       }) {
    SCOPED_TRACE(c.text);
    const std::optional<std::string> fault = BasePathFault(c.text);
    if (c.fault.empty()) {
      // The streamed message is evaluated only when the expectation fails, which is when there is
      // a fault to read.
      EXPECT_FALSE(fault.has_value()) << *fault;
      EXPECT_EQ(TrimBasePath(c.text), c.trimmed);
    } else {
      // An ASSERT, since the next line reads the fault and must not run without one.
      ASSERT_TRUE(fault.has_value());
      EXPECT_NE(fault->find(c.fault), std::string::npos) << *fault;
    }
  }
}

// Besides plain cases, the table holds names in upper case, blanks around "=", a newline before
// the name and a value without quotes, all of which are moved. In the paragraph's text src follows
// ">" rather than a blank, so it stays; "<p> src=" ends where a value would start and must not be
// read past.
TEST(MoveUnderBasePath, MovesAbsolutePathsOfSrcAndHrefOnly) {
  struct Case {
    std::string_view html;
    std::string_view moved;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"(<script type="module" crossorigin src="/assets/index-1.js"></script>)",
            R"(<script type="module" crossorigin src="/term/assets/index-1.js"></script>)"},
           {R"(<link rel="icon" href="/vite.svg" /><link rel="stylesheet" href="/assets/a.css">)",
            R"(<link rel="icon" href="/term/vite.svg" /><link rel="stylesheet" href="/term/assets/a.css">)"},
           {"<img SRC = '/a.png'><a\nHREF=/x>", "<img SRC = '/term/a.png'><a\nHREF=/term/x>"},
           {"<img src=\"/\">", "<img src=\"/term/\">"},
           // Relative paths, other hosts, other schemes and other attributes stay.
           {R"(<img src="a.png"><a href="./b"><a href="//cdn.example/c"><a href="https://x/y">)",
            R"(<img src="a.png"><a href="./b"><a href="//cdn.example/c"><a href="https://x/y">)"},
           {R"(<img srcset="/a.png 2x" data-src="/b" xhref="/c">)", R"(<img srcset="/a.png 2x" data-src="/b" xhref="/c">)"},
           {"<p>src=\"/x\" in text</p>", "<p>src=\"/x\" in text</p>"},
           {"<p> src=", "<p> src="},
           {"", ""},
       }) {
    EXPECT_EQ(MoveUnderBasePath(c.html, "/term"), c.moved);
  }
  // The prefix is escaped for a URL, then for HTML.
  EXPECT_EQ(MoveUnderBasePath(R"(<a href="/x">)", "/a&b/\xc3\xa9 \"<"), R"(<a href="/a&amp;b/%C3%A9%20%22%3C/x">)");
}

// Sorted by path, as a FileTree has to be for lookups by binary search. The stored encodings are
// just markers that tell which copy was sent, and the last file has no brotli copy.
constexpr std::array<StoredFile, 3> files{{
    {"static/assets/app.js", "import '/assets/x.js'\n", "gz-js", "br-js"},
    {"static/index.html", R"( <script src="/assets/app.js"></script>)", "gz-html", "br-html"},
    {"static/vite.svg", "<svg/>", "gz-svg"},
}};

TEST(PrefixedTree, RewritesDocumentsOnceAndDropsTheirStaleEncodings) {
  const PrefixedTree prefixed(files, "/term");
  const FileTree tree = prefixed.Files();
  // The loops below index the tree by the original's positions, so a wrong size must stop the test
  // here.
  ASSERT_EQ(tree.size(), files.size());
  // Same paths at the same places: rewriting must not disturb the sorted order.
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(tree[i].path, files[i].path);
  EXPECT_EQ(tree[1].data, R"( <script src="/term/assets/app.js"></script>)");
  // Empty means not stored; a copy left here would still hold the links without the prefix.
  EXPECT_TRUE(tree[1].gzip.empty() && tree[1].brotli.empty());
  // Everything else is the very same bytes, with its encodings.
  for (const std::size_t i : {0, 2}) {
    // Compares addresses, not contents: an equal copy would fail. For the last file this also
    // shows that its missing brotli copy stays as it was.
    EXPECT_EQ(tree[i].data.data(), files[i].data.data());
    EXPECT_EQ(tree[i].gzip.data(), files[i].gzip.data());
    EXPECT_EQ(tree[i].brotli.data(), files[i].brotli.data());
  }
}

// The request for "/" finds a directory and is answered with its index.html. With neither encoding
// stored, the handler negotiates nothing, so each Accept-Encoding must get the rewritten text and
// no Content-Encoding.
TEST(PrefixedTree, ARewrittenDocumentGoesOutWholeToEveryClient) {
  const PrefixedTree prefixed(files, "/term");
  const StaticHandler handler(prefixed.Files(), "static");
  for (const std::string_view codings : {"", "gzip", "br", "gzip, br;q=1"}) {
    SCOPED_TRACE(codings);
    const Request request = MakeRequest(http::verb::get, "/", {{http::field::accept_encoding, codings}});
    const auto answer = RoundTrip(handler(request), request);
    EXPECT_EQ(answer.result(), http::status::ok);
    EXPECT_EQ(answer.count(http::field::content_encoding), 0u);
    EXPECT_EQ(answer.body(), R"( <script src="/term/assets/app.js"></script>)");
  }
  // A file that is not a document still goes out in a stored encoding.
  const Request request = MakeRequest(http::verb::get, "/assets/app.js", {{http::field::accept_encoding, "br"}});
  // The same handler does negotiate for the script, and the marker shows that its brotli copy was
  // sent.
  EXPECT_EQ(RoundTrip(handler(request), request).body(), "br-js");
}

}  // namespace
}  // namespace xterm
