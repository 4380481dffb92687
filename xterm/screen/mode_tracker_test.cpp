#include "xterm/screen/mode_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xterm {
namespace {

// Keeps what the tracker passes on, with its reports inline in brackets.
class Recorder final : public ModeTracker::Handler {
 public:
  void Forward(std::string_view bytes) override { out += bytes; }
  void PrivateMode(int mode, bool set) override { out += "{" + std::to_string(mode) + (set ? "h}" : "l}"); }
  void Reset(bool hard) override { out += hard ? "{RIS}" : "{DECSTR}"; }
  void EraseScrollback() override { out += "{E3}"; }
  void CursorRestored() override { out += "{DECRC}"; }

  std::string out;
};

struct Tracked {
  TerminalModes modes;
  std::string out;
};

Tracked Whole(std::string_view input, int rows = 24) {
  ModeTracker tracker(rows);
  Recorder recorder;
  tracker.Feed(input, recorder);
  return {tracker.Modes(), recorder.out};
}

Tracked ByteByByte(std::string_view input, int rows = 24) {
  ModeTracker tracker(rows);
  Recorder recorder;
  for (const char byte : input) tracker.Feed({&byte, 1}, recorder);
  return {tracker.Modes(), recorder.out};
}

TerminalModes With(auto change) {
  TerminalModes modes;
  change(modes);
  return modes;
}

TEST(ModeTracker, FollowsModesHoweverTheOutputIsCut) {
  const struct {
    std::string input;
    TerminalModes expected;
  } cases[] = {
      {"\x1b[?1h", With([](auto& m) { m.applicationCursor = true; })},
      {"\x1b[?1h\x1b[?1l", {}},
      {"\x1b=", With([](auto& m) { m.applicationKeypad = true; })},
      {"\x1b=\x1b>", {}},
      {"\x1b[?2004;1004h", With([](auto& m) { m.bracketedPaste = m.focusEvents = true; })},
      {"\x1b[?1002h\x1b[?1006h", With([](auto& m) { m.mouseTracking = 1002, m.mouseEncoding = 1006; })},
      {"\x1b[?1003h\x1b[?1000l", {}},
      {"\x1b[?9h", With([](auto& m) { m.mouseTracking = 9; })},
      {"\x1b[?6h\x1b[?7l", With([](auto& m) { m.originMode = true, m.autowrap = false; })},
      {"\x1b[5;20r", With([](auto& m) { m.scrollTop = 4, m.scrollBottom = 20; })},
      {"\x1b[5r", With([](auto& m) { m.scrollTop = 4; })},
      {"\x1b[1;24r", {}},
      {"\x1b[20;5r", {}},
      {"\x1b[5;99r", With([](auto& m) { m.scrollTop = 4, m.scrollBottom = 24; })},
      // A control inside a sequence acts and the sequence goes on; CAN ends it.
      {"\x1b[?1\nh", With([](auto& m) { m.applicationCursor = true; })},
      {"\x1b[?1\x18h", {}},
      // Other leaders and intermediates make other sequences.
      {"\x1b[>1h\x1b[?1$h\x1b[1h", {}},
      // Strings hide what is in them; ESC [ ends one and starts a sequence.
      {"\x1b]2;[?1h\x07\x1bP[?1h\x1b\\", {}},
      {"\x1b]2;title\x1b[?1h", With([](auto& m) { m.applicationCursor = true; })},
      // Modes past the 16th parameter are not seen.
      {"\x1b[?1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;2004;1004h", With([](auto& m) { m.applicationCursor = m.bracketedPaste = true; })},
      // DECSTR puts back all but the mouse; RIS everything.
      {"\x1b[?1;6;2004;1000h\x1b=\x1b[2;5r\x1b[!p", With([](auto& m) { m.mouseTracking = 1000; })},
      {"\x1b[?1;2004;1000;1006h\x1b=\x1b[2;5r\x1b" "c", {}},
      // C1 controls in UTF-8: CSI, and ST ending a string; U+00A0 is text.
      {"\u009b?2004h\u00a0", With([](auto& m) { m.bracketedPaste = true; })},
      {"\x1b]2;[?1h\u009c\u009b?1h", With([](auto& m) { m.applicationCursor = true; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    const Tracked whole = Whole(c.input);
    EXPECT_EQ(whole.modes, c.expected);
    const Tracked split = ByteByByte(c.input);
    EXPECT_EQ(split.modes, whole.modes);
    EXPECT_EQ(split.out, whole.out);
  }
}

TEST(ModeTracker, KeepsFromTheEmulatorWhatItGetsWrong) {
  const struct {
    std::string input;
    std::string out;
  } cases[] = {
      {"a\x1b[31mb\x1b[2Jc", "a\x1b[31mb\x1b[2Jc"},
      // Private modes go one at a time; the emulator sees the sequence cancelled.
      {"a\x1b[?1049;1h\x1b[?25lb", "a\x1b[?1049;1\x18{1049h}{1h}\x1b[?25\x18{25l}b"},
      {"\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18:19m", "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16m"},
      {"\x1b#6x\x1b#8", "\x1b#\x18x\x1b#8"},
      {"\x1b[s\x1b[u\x1b" "8", "\x1b[\x18\x1b" "7\x1b[\x18\x1b" "8{DECRC}\x1b" "8{DECRC}"},
      // REP writes the character out; with none before it, nothing.
      {"\x1b[b\u2500\r\n\x1b[3b", "\x1b[\x18\u2500\r\n\x1b[3\x18\u2500\u2500\u2500"},
      {"\x1b[3Jx\x1b[2J", "\x1b[3J{E3}x\x1b[2J"},
      {"\x1b" "c\x1b[!p", "\x1b" "c{RIS}\x1b[!p{DECSTR}"},
      // C1 controls in UTF-8 go in their 7-bit forms; other characters stay.
      {"\u00b0\u0085\u009b1m\u009d0;t\u009c\u00a0", "\u00b0\x1b" "E\x1b[1m\x1b]0;t\x1b\\\u00a0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(Whole(c.input).out, c.out);
    EXPECT_EQ(ByteByByte(c.input).out, c.out);
  }
}

TEST(ModeTracker, CutsTheScrollRegionToANewHeight) {
  ModeTracker tracker(24);
  Recorder recorder;
  tracker.Feed("\x1b[5;20r", recorder);
  EXPECT_FALSE(tracker.Resize(10));
  EXPECT_EQ(tracker.Modes().scrollTop, 4);
  EXPECT_EQ(tracker.Modes().scrollBottom, 10);
  tracker.Feed("\x1b[8r", recorder);
  EXPECT_TRUE(tracker.Resize(4));
  EXPECT_EQ(tracker.Modes(), TerminalModes{});
}

}  // namespace
}  // namespace xterm
