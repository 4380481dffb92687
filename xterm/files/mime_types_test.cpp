/*
 * Runs ContentType over a table of names and contents. The rows with a known extension show that
 * the name decides; the others show how the first 512 bytes are judged as UTF-8 text or not.
 */
#include "xterm/files/mime_types.h"

#include <gtest/gtest.h>

#include <string>

namespace xterm {
namespace {

TEST(ContentType, ComesFromTheExtensionOrTheFirstBytes) {
  // A file whose 512th and 513th bytes are one two-byte character.
  const std::string cutCharacter = std::string(511, 'a') + "\xc3\xa9";
  // The 513 bytes of the string above are cut after the first byte of its last character. As the
  // file goes on, that still counts as text, whereas "caf\xc3" ends with its file and does not.
  struct Case {
    std::string_view name;
    std::string_view data;
    std::string_view type;
  };
  // "notes.txt" holds a control byte, yet its extension wins. The dot in "v1.2/README" belongs to
  // a directory and gives no extension. "blob.bin" passes its length because a plain literal would
  // end at the first zero byte, leaving an empty file, which reads as text.
  for (const Case& c : std::initializer_list<Case>{
           {"static/index.html", "", "text/html; charset=utf-8"},
           {"a.HTM", "", "text/html; charset=utf-8"},
           {"assets/index-1a2b.css", "", "text/css; charset=utf-8"},
           {"assets/index-1a2b.js", "", "text/javascript; charset=utf-8"},
           {"m.mjs", "", "text/javascript; charset=utf-8"},
           {"vite.svg", "", "image/svg+xml"},
           {"logo.png", "", "image/png"},
           {"favicon.ico", "", "image/vnd.microsoft.icon"},
           {"data.json", "", "application/json"},
           {"index.js.map", "", "application/json"},
           {"notes.txt", "\x01", "text/plain; charset=utf-8"},
           {"font.woff2", "", "font/woff2"},
           {"module.wasm", "", "application/wasm"},
           {"photo.jpg", "", "image/jpeg"},
           {"anim.gif", "", "image/gif"},
           {"pic.webp", "", "image/webp"},
           // Unknown extensions: sniffed.
           {"README", "plain\ttext\r\n\f", "text/plain; charset=utf-8"},
           {"v1.2/README", "caf\xc3\xa9 \xf0\x9f\x98\x80", "text/plain; charset=utf-8"},
           {"empty", "", "text/plain; charset=utf-8"},
           {"cut", cutCharacter, "text/plain; charset=utf-8"},
           {"truncated", "caf\xc3", "application/octet-stream"},
           {"blob.bin", std::string_view("\0\1\2", 3), "application/octet-stream"},
           {"escape", "\x1b[0m", "application/octet-stream"},
           {"latin1", "caf\xe9", "application/octet-stream"},
           {"overlong", "\xc0\xaf", "application/octet-stream"},
           {"surrogate", "\xed\xa0\x80", "application/octet-stream"},
           {"beyond", "\xf4\x90\x80\x80", "application/octet-stream"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentType(c.name, c.data), c.type);
  }
}

}  // namespace
}  // namespace xterm
