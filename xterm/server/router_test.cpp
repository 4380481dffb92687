#include "xterm/server/router.h"

#include <gtest/gtest.h>

#include "xterm/http/http_test_support.h"

namespace xterm {
namespace {

using testing::MakeRequest;
using testing::RoundTrip;

TEST(RedirectToCleanPath, RedirectsOnlyPathsThatAreNotClean) {
  struct Case {
    std::string_view target;
    std::string_view location;  // "" for no redirect
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/", ""},
           {"/a/b", ""},
           {"/a/b/", ""},
           {"/a/b?x=/../", ""},
           {"/%2e%2e/a", ""},  // escapes are the static handler's business
           {"", "/"},
           {"//a", "/a"},
           {"/a/./b", "/a/b"},
           {"/a/../../b", "/b"},
           {"/a/b/.", "/a/b"},
           {"/a/..", "/"},
           {"/a//b/?x=1&y", "/a/b/?x=1&y"},
           {"/a/..?", "/"},
           {"http://host//a", "/a"},
           {"/\xc3\xa9//", "/%C3%A9/"},
           // A browser would read "/\evil.example" as "//evil.example".
           {"/\\evil.example/.", "/%5Cevil.example"},
           {"/\\/evil.example/../", "/%5C/"},
       }) {
    SCOPED_TRACE(c.target);
    const Request request = MakeRequest(http::verb::get, c.target);
    std::optional<http::message_generator> redirect = RedirectToCleanPath(request);
    ASSERT_EQ(redirect.has_value(), !c.location.empty());
    if (!redirect) continue;
    const auto answer = RoundTrip(std::move(*redirect), request);
    EXPECT_EQ(answer.result(), http::status::moved_permanently);
    EXPECT_EQ(answer[http::field::location], c.location);
  }
}

TEST(RedirectToCleanPath, BodyDependsOnTheMethod) {
  // The link is escaped for HTML, "&" as "&amp;" and the quote as "&#34;", while the Location
  // field checked below carries both characters raw.
  const std::string_view link = "<a href=\"/a/b?x=1&amp;y=&#34;\">Moved Permanently</a>.\n\n";
  struct Case {
    http::verb method;
    std::string_view contentType;
    std::string_view body;
    // Kept apart from the body because HEAD declares the length of a body that it does not send.
    std::size_t length;
  };
  for (const Case& c : std::initializer_list<Case>{
           {http::verb::get, "text/html; charset=utf-8", link, link.size()},
           {http::verb::head, "text/html; charset=utf-8", "", link.size()},
           {http::verb::post, "", "", 0},
       }) {
    SCOPED_TRACE(http::to_string(c.method));
    const Request request = MakeRequest(c.method, "/a//b?x=1&y=\"");
    // The optional is dereferenced unchecked, so the target must stay one that needs cleaning,
    // here through its "//".
    const auto answer = RoundTrip(*RedirectToCleanPath(request), request);
    EXPECT_EQ(answer.result(), http::status::moved_permanently);
    EXPECT_EQ(answer[http::field::location], "/a/b?x=1&y=\"");
    EXPECT_EQ(answer[http::field::content_type], c.contentType);
    EXPECT_EQ(answer.body(), c.body);
    EXPECT_EQ(answer[http::field::content_length], std::to_string(c.length));
  }
}

TEST(EnterBasePath, TakesInWhatIsBelowThePrefixAndAnswersTheRest) {
  struct Case {
    std::string_view prefix;
    std::string_view target;
    http::status status;         // ok where nothing is answered
    std::string_view inside;     // the target then
    std::string_view location;   // of a redirect
  };
  const auto in = http::status::ok;
  const auto moved = http::status::moved_permanently;
  const auto missing = http::status::not_found;
  // The prefix is matched against the decoded path, so "/t%65rm/vite.svg" is below "/term", yet an
  // escaped slash does not end the prefix: "/term%2Fws" is not found. What follows the prefix
  // keeps its escapes. The bare prefix is redirected to its slash form.
  for (const Case& c : std::initializer_list<Case>{
           {"/term", "/term/", in, "/", ""},
           {"/term", "/term/?arg=1", in, "/?arg=1", ""},
           {"/term", "/term/ws?flow=1&large=1", in, "/ws?flow=1&large=1", ""},
           {"/term", "/term/assets/index.js", in, "/assets/index.js", ""},
           {"/term", "/t%65rm/vite.svg", in, "/vite.svg", ""},
           {"/term", "http://host/term/ws", in, "/ws", ""},
           {"/a/b", "/a/b/ws", in, "/ws", ""},
           {"/a/b", "/a/b/c/%2e%2e/", in, "/c/%2e%2e/", ""},
           {"/t\xc3\xa9", "/t%C3%A9/", in, "/", ""},
           {"/term", "/term", moved, "", "/term/"},
           {"/term", "/term?arg=a&arg=b", moved, "", "/term/?arg=a&arg=b"},
           {"/a/b", "/a/b?", moved, "", "/a/b/"},
           {"/t\xc3\xa9", "/t\xc3\xa9", moved, "", "/t%C3%A9/"},
           {"/term", "/", missing, "", ""},
           {"/term", "/ws", missing, "", ""},
           {"/term", "/assets/index.js", missing, "", ""},
           {"/term", "/terminal/", missing, "", ""},
           {"/term", "/ter", missing, "", ""},
           {"/term", "/Term/", missing, "", ""},
           {"/term", "/term%2Fws", missing, "", ""},
           {"/term", "/%zz/", missing, "", ""},
           {"/a/b", "/a/", missing, "", ""},
           {"/a/b", "/a", missing, "", ""},
           {"/a/b", "/a/c/b/", missing, "", ""},
       }) {
    SCOPED_TRACE(std::string(c.prefix) + " " + std::string(c.target));
    Request request = MakeRequest(http::verb::get, c.target);
    std::optional<http::message_generator> answer = EnterBasePath(request, c.prefix, SecurityHeaders::http);
    ASSERT_EQ(answer.has_value(), c.status != in);
    if (!answer) {
      // The rewritten target starts with "/" and keeps its query: "/term/?arg=1" becomes
      // "/?arg=1".
      EXPECT_EQ(request.target(), c.inside);
      continue;
    }
    // A request that is answered here must keep its target as it came.
    EXPECT_EQ(request.target(), c.target);
    const auto response = RoundTrip(std::move(*answer), request);
    EXPECT_EQ(response.result(), c.status);
    EXPECT_EQ(response[http::field::location], c.location);
    // Answered as the server's other answers are, security headers and all.
    EXPECT_EQ(response[http::field::x_frame_options], "DENY");
    if (c.status == missing) {
      EXPECT_EQ(response.body(), "404 page not found\n");
    }
  }
}

TEST(IsWebsocketPath, MatchesOnlyTheExactPath) {
  struct Case {
    http::verb method;
    std::string_view target;
    bool websocket;
  };
  // The method plays no part and the query is ignored, but a trailing slash makes it another path.
  for (const Case& c : std::initializer_list<Case>{
           {http::verb::get, "/ws", true},
           {http::verb::get, "/ws?session=1", true},
           {http::verb::post, "/ws", true},
           {http::verb::get, "/ws/", false},
           {http::verb::get, "/wsx", false},
           {http::verb::get, "/", false},
           {http::verb::get, "/a/ws", false},
       }) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(IsWebsocketPath(MakeRequest(c.method, c.target)), c.websocket);
  }
}

}  // namespace
}  // namespace xterm
