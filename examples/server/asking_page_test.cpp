#include "examples/server/asking_page.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "xterm/http/http_test_support.h"

namespace xterm {
namespace {

TEST(AskBeforeArguments, PutsTheProgramInFrontOfTheHeadsEnd) {
  const std::vector<std::string> program = {"sh", "-c", "echo \"<x>\" & 'y'"};
  EXPECT_EQ(AskBeforeArguments("<html><head><title>t</title></head><body></body></html>", program),
            "<html><head><title>t</title><meta name=\"xterm-url-args\" content=\"[&#34;sh&#34;,&#34;-c&#34;,"
            "&#34;echo \\&#34;&lt;x&gt;\\&#34; &amp; &#39;y&#39;&#34;]\">\n</head><body></body></html>");
  // A document without a head gets it first.
  EXPECT_EQ(AskBeforeArguments("<p>hi</p>", {"cat"}),
            "<meta name=\"xterm-url-args\" content=\"[&#34;cat&#34;]\">\n<p>hi</p>");
}

TEST(AskUnlessOpenedDirectly, OnlyWhatTheUserOpenedDirectlyGetsThePlainDocument) {
  const std::array<StoredFile, 2> stored = {StoredFile{.path = "static/app.js", .data = "js();"},
                                            StoredFile{.path = "static/index.html", .data = "<head></head>"}};
  const AskingTree asking(stored, {"python3"});
  const StaticHandler direct(stored, "static");
  const StaticHandler asks(asking.Files(), "static");
  const StaticRoute route = AskUnlessOpenedDirectly(direct, asks);
  const std::string plain = "<head></head>";
  const std::string marked = "<head><meta name=\"xterm-url-args\" content=\"[&#34;python3&#34;]\">\n</head>";

  struct FetchCase {
    std::optional<std::string> site, destination;
    bool direct;
  };
  const FetchCase cases[] = {
      {"none", "document", true},
      {"same-origin", "document", true},
      {"cross-site", "document", false},
      {"same-site", "document", false},
      {"none", "iframe", false},
      {"same-origin", "iframe", false},
      {"cross-site", "iframe", false},
      {"none", std::nullopt, false},
      {std::nullopt, "document", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const FetchCase& c : cases) {
    SCOPED_TRACE(c.site.value_or("-") + " " + c.destination.value_or("-"));
    for (const std::string_view target : {"/", "/?arg=-c&arg=print(1)"}) {
      Request request = testing::MakeRequest(http::verb::get, target);
      if (c.site) request.set("Sec-Fetch-Site", *c.site);
      if (c.destination) request.set("Sec-Fetch-Dest", *c.destination);
      EXPECT_EQ(testing::RoundTrip(route(request), request).body(), c.direct ? plain : marked) << target;
    }
    // Every other file is the same either way.
    Request script = testing::MakeRequest(http::verb::get, "/app.js");
    if (c.site) script.set("Sec-Fetch-Site", *c.site);
    EXPECT_EQ(testing::RoundTrip(route(script), script).body(), "js();");
  }
}

}  // namespace
}  // namespace xterm
