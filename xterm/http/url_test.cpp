#include "xterm/http/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace xterm {
namespace {

TEST(SplitTarget, SeparatesPathAndQuery) {
  struct Case {
    std::string_view target, path, query;
  };
  // Only the first '?' splits, so "x=1?y" stays whole, and a scheme matches in any case and goes
  // together with host and port.
  for (const Case& c : std::initializer_list<Case>{
           {"/a/b", "/a/b", ""},
           {"/a?x=1?y", "/a", "x=1?y"},
           {"/?", "/", ""},
           {"HTTP://host:80/a?q", "/a", "q"},
           {"http://host", "", ""},
       }) {
    SCOPED_TRACE(c.target);
    const Target target = SplitTarget(c.target);
    EXPECT_EQ(target.path, c.path);
    EXPECT_EQ(target.query, c.query);
  }
}

// A scheme in another case, alone in a buffer of its own size, as a
// request line can leave it: under AddressSanitizer a read past it fails.
TEST(SplitTarget, ReadsNothingPastATargetThatIsOnlyAScheme) {
  for (const std::string_view scheme : {"httP://", "HTTPS://"}) {
    const auto bytes = std::make_unique<char[]>(scheme.size());
    std::copy(scheme.begin(), scheme.end(), bytes.get());
    // The buffer has no terminating null, so the view must carry its length.
    const Target target = SplitTarget({bytes.get(), scheme.size()});
    EXPECT_EQ(target.path, "");
    EXPECT_EQ(target.query, "");
  }
}

TEST(DecodePercent, DecodesEscapesAndRejectsBrokenOnes) {
  struct Case {
    std::string_view text;
    std::optional<std::string> decoded;
  };
  // A '+' stays a '+', and hex digits count in either case. The last three rows fail in two ways:
  // too few characters after the '%', or enough of them that are not hex digits.
  for (const Case& c : std::initializer_list<Case>{
           {"/a%20b%2Fc%2e", "/a b/c."},
           {"/%c3%A9+", "/\xc3\xa9+"},
           {"/a%", std::nullopt},
           {"/a%4", std::nullopt},
           {"/a%zz", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodePercent(c.text), c.decoded);
  }
}

TEST(Escapes, KeepOnlyWhatIsSafeWhereItGoes) {
  struct Case {
    std::string (*escape)(std::string_view);
    std::string_view text, escaped;
  };
  for (const Case& c : std::initializer_list<Case>{
           {EscapePath, "a b&<c>.txt", "a%20b&%3Cc%3E.txt"},
           {EscapePath, "x:y/~$+,;=@-_.", "x:y/~$+,;=@-_."},
           {EscapePath, "?#%\"'\xc3\xa9", "%3F%23%25%22%27%C3%A9"},
           {EscapeLocation, "/a b?\xc3\xa9", "/a b?%C3%A9"},
           {EscapeLocation, "/\\evil.example/?x=\\", "/%5Cevil.example/?x=%5C"},
           {EscapeHtml, "a&b<c>\"d'", "a&amp;b&lt;c&gt;&#34;d&#39;"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.escape(c.text), c.escaped);
  }
}

}  // namespace
}  // namespace xterm
