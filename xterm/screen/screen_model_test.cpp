#include "xterm/screen/screen_model.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <vterm.h>

#include <algorithm>
#include <memory>
#include <string>

namespace xterm {

namespace {

std::string Lines(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\r\n";
  return text;
}

std::string Text(const ScreenLine& line) {
  std::string text;
  for (const ScreenCell& cell : line) {
    if (cell.width == 0) continue;
    if (cell.chars.empty()) text += ' ';
    for (const char32_t c : cell.chars) AppendUtf8(text, c);
  }
  return text;
}

}  // namespace

// Found by the tests' printer: a snapshot as text instead of bytes.
void PrintTo(const ScreenModel::Snapshot& s, std::ostream* os) {
  const auto lines = [&](const char* name, const std::vector<ScreenLine>& lines) {
    *os << "\n" << name << ":";
    for (const ScreenLine& line : lines) {
      *os << "\n  |" << Text(line) << "|";
      for (const ScreenCell& cell : line) *os << cell.width << (cell.pen == CellPen{} ? "" : "*");
    }
  };
  *os << s.cols << "x" << s.rows << " cursor " << s.cursorRow << "," << s.cursorCol << (s.cursorVisible ? "" : " hidden")
      << " shape " << s.cursorShape << (s.cursorBlink ? " blinking" : "") << (s.altScreen ? " alt " : "")
      << s.altScreenMode << (s.reverseVideo ? " reverse" : "") << " primary cursor " << s.primaryCursorRow << ","
      << s.primaryCursorCol << " region " << s.modes.scrollTop << "-" << s.modes.scrollBottom;
  lines("scrollback", s.scrollback);
  lines("screen", s.screen);
  lines("primary", s.primary);
}

namespace {

// What a fresh model of the same size shows after being fed `model`'s serialization.
ScreenModel::Snapshot Replayed(const ScreenModel& model) {
  ScreenModel copy(model.Cols(), model.Rows());
  copy.Feed(model.Serialize());
  return copy.Capture();
}

TEST(ScreenModel, SerializesWhatItShows) {
  const std::string wide = "\u4E2D\u6587\U0001F600";
  const struct {
    const char* name;
    int cols, rows;
    std::string output;
  } cases[] = {
      {"plain lines", 80, 24, "$ ls\r\nfile.txt  notes\r\n$ "},
      {"scrollback", 20, 5, Lines(1, 40) + "$ "},
      {"scrollback past its bound", 20, 5, Lines(1, 1100)},
      {"attributes", 40, 6,
       "\x1b[1mB\x1b[3mI\x1b[4mU\x1b[21mD\x1b[4:3mC\x1b[5mK\x1b[7mR\x1b[9mS\x1b[12mF\x1b[m "
       "\x1b[31mr\x1b[92mg\x1b[38;5;200mx\x1b[48;2;1;2;3my\x1b[39;49mz"},
      {"erased cells keep their colour", 30, 5, "a\x1b[44m\x1b[K\r\n\x1b[m  b\x1b[4G\x1b[41m\x1b[3X\x1b[8Gc\x1b[m\r\n\x1b[42m\x1b[2K"},
      {"wide and combining", 20, 5, wide + " e\u0301 a\u0308\u0323 \u2764\ufe0f\r\n0123456789012345678" + wide},
      {"a narrow character over half of a wide one", 20, 4, wide + "\r" + "x\r\n" + wide + "\x1b[2G" + "y"},
      {"a combining mark alone", 20, 4, "ab\x1b[5G\u0301c\r\n\u0301"},
      {"wrapped line", 10, 4, "0123456789abcdefghijklmnop\r\n"},
      {"cursor", 30, 8, "abc\x1b[5;7H\x1b[?25l\x1b[6 q"},
      {"cursor at the end of a full row", 10, 3, "0123456789"},
      {"alternate screen", 30, 8,
       Lines(1, 20) + "$ vim\x1b[?1049h\x1b[?1h\x1b=\x1b[?2004h\x1b[?1002;1006h\x1b[?1004h\x1b[2;7r"
                      "\x1b[H\x1b[44mtitle\x1b[K\x1b[m\x1b[3;1H~\r\n~\x1b[5;3H"},
      {"alternate screen, 47 and 1047", 30, 8, "before\x1b[?47hduring\r\n" "\x1b[?47l\x1b[?1047hmore"},
      {"origin mode", 30, 8, "\x1b[3;6r\x1b[?6h\x1b[2;4Hx"},
      {"origin mode, a cursor restored above the region", 30, 8, "\x1b[3r\x1b[?6h\x1b[u"},
      {"C1 controls in UTF-8", 30, 8, "a\u0085b\u009b1mc\u009d0;title\u009cd"},
      {"scroll region past the bottom", 30, 8, "\x1b[1;20r"},
      {"reverse video and no autowrap", 20, 4, "\x1b[?5h\x1b[7mab\x1b[m\x1b[?7lcd"},
      {"pen for what comes next", 20, 4, "x\x1b[1;4;35;48;5;17m"},
      {"repeated characters", 20, 4, "\x1b[b-\x1b[5b\u2500\x1b[3b\r\n\u0301\x1b[2b"},
      {"after a soft and a hard reset", 20, 4, "\x1b[?1h\x1b[2;3r\x1b[1mx\x1b[!py\r\n" + Lines(1, 9) + "\x1b[?1049h\x1b" "cz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenModel model(c.cols, c.rows);
    // In two pieces, cut in the middle of whatever is there.
    const std::size_t half = c.output.size() / 2;
    model.Feed(std::string_view(c.output).substr(0, half));
    model.Feed(std::string_view(c.output).substr(half));
    EXPECT_EQ(Replayed(model), model.Capture());
  }
}

TEST(ScreenModel, KeepsCursorAndScrollRegionOnAScreenThatShrinks) {
  const struct {
    const char* name;
    int rowsBefore, rowsAfter;
    std::string before, after;
    int cursorRow, cursorCol;
    std::string cursorLine;
  } cases[] = {
      // The emulator keeps a region starting below the new bottom, and scrolls it.
      {"scroll region", 10, 4, "\x1b[8r\x1b[3;4H", "\n\n\n\nx", 3, 4, "   x"},
      // It scrolls the text at the bottom up, and the cursor above the screen.
      {"cursor", 25, 20, "\x1b[24Hline 24\r\nline 25\x1b[H", "x", 0, 1, "x"},
      // It puts a saved cursor back below the screen.
      {"saved cursor", 10, 4, "\x1b[8;5H\x1b" "7", "\x1b" "8x", 3, 5, "    x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenModel model(20, c.rowsBefore);
    model.Feed(c.before);
    model.Resize(20, c.rowsAfter);
    model.Feed(c.after);
    const auto snapshot = model.Capture();
    EXPECT_EQ(snapshot.modes, TerminalModes{});
    EXPECT_EQ(snapshot.cursorRow, c.cursorRow);
    EXPECT_EQ(snapshot.cursorCol, c.cursorCol);
    EXPECT_EQ(Text(snapshot.screen[c.cursorRow]), c.cursorLine);
    EXPECT_EQ(Replayed(model), snapshot);
  }
}

// Lines coming back from the scrollback push the cursor down, past the
// region it is held in under DECOM, where no sequence could put it again.
TEST(ScreenModel, KeepsTheCursorInTheRegionUnderOriginModeWhenTheScreenGrows) {
  ScreenModel model(20, 6);
  model.Feed(Lines(1, 10) + "\x1b[2;4r\x1b[?6h\x1b[3;1H");
  model.Resize(20, 10);
  model.Feed("x");
  const auto snapshot = model.Capture();
  EXPECT_EQ(snapshot.cursorRow, 3);
  EXPECT_EQ(Text(snapshot.screen[3]), "xine 5");
  EXPECT_EQ(Replayed(model), snapshot);
}

TEST(ScreenModel, KeepsTheLastLinesOfTheScrollbackOldestFirst) {
  ScreenModel model(20, 5);
  model.Feed(Lines(1, 1100));
  const auto snapshot = model.Capture();
  ASSERT_EQ(snapshot.scrollback.size(), ScreenModel::kScrollbackLines);
  EXPECT_EQ(Text(snapshot.scrollback.front()), "line 97");
  EXPECT_EQ(Text(snapshot.scrollback.back()), "line 1096");
  EXPECT_EQ(Text(snapshot.screen[0]), "line 1097");
}

TEST(ScreenModel, GivesLinesBackFromTheScrollbackWhenTheScreenGrows) {
  ScreenModel model(20, 5);
  model.Feed(Lines(1, 10) + "$ ");
  model.Resize(30, 8);
  const auto snapshot = model.Capture();
  EXPECT_EQ(Text(snapshot.screen[0]), "line 4");
  EXPECT_EQ(Text(snapshot.screen[7]), "$ ");
  EXPECT_EQ(snapshot.cursorRow, 7);
  EXPECT_EQ(Replayed(model), snapshot);
}

TEST(ScreenModel, CutsScrollbackLinesWiderThanTheScreen) {
  ScreenModel model(20, 3);
  model.Feed("01234567890\u4E2D0123456\r\n" + Lines(1, 3));
  model.Resize(6, 3);
  const auto snapshot = model.Capture();
  std::vector<std::string> texts;
  for (const auto& line : snapshot.scrollback) texts.push_back(Text(line));
  // The wide character does not fit in the second row and starts the third.
  EXPECT_EQ(texts, (std::vector<std::string>{"012345", "67890", "\u4E2D0123", "456", "line 1"}));
  EXPECT_EQ(Replayed(model), snapshot);
}

TEST(ScreenModel, ErasesTheScrollbackAsTheBrowsersTerminalDoes) {
  for (const std::string erase : {"\x1b[3J", "\x1b" "c"}) {
    ScreenModel model(20, 5);
    model.Feed(Lines(1, 10) + "\x1b[?1049h" + erase);
    const auto snapshot = model.Capture();
    EXPECT_TRUE(snapshot.scrollback.empty());
    EXPECT_EQ(snapshot.altScreen, erase == "\x1b[3J");
  }
}

TEST(ScreenModel, WritesThePrimaryScreenUnderTheAlternateOne) {
  ScreenModel model(20, 4);
  model.Feed("$ less\x1b[?1049h\x1b[Hpage");
  const std::string out = model.Serialize();
  EXPECT_EQ(out, "$ less\x1b[1;7H\x1b[?1049h\x1b[1;1Hpage\x1b[1;5H");
}

TEST(ScreenModel, WritesColoursAsTheProgramDid) {
  ScreenModel model(20, 4);
  model.Feed("\x1b[1;31;48;5;200mX\x1b[38;2;1;2;3;104mY\x1b[m");
  EXPECT_EQ(model.Serialize(), "\x1b[0;1;31;48;5;200mX\x1b[0;1;38;2;1;2;3;104mY\x1b[0m\x1b[1;3H");
}

TEST(ScreenModel, SerializationAsksTheTerminalNothing) {
  ScreenModel model(40, 10);
  model.Feed(Lines(1, 30) + "\x1b[?1049h\x1b[?1;1000;1006;2004;1004h\x1b=\x1b[2;8r\x1b[?6h\x1b[1;33mx\x1b[c\x1b[6n");
  std::string answers;
  const std::unique_ptr<VTerm, decltype(&vterm_free)> vt(vterm_new(10, 40), &vterm_free);
  vterm_set_utf8(vt.get(), 1);
  vterm_output_set_callback(
      vt.get(), [](const char* bytes, std::size_t n, void* out) { static_cast<std::string*>(out)->append(bytes, n); },
      &answers);
  vterm_screen_reset(vterm_obtain_screen(vt.get()), 1);
  const std::string out = model.Serialize();
  vterm_input_write(vt.get(), out.data(), out.size());
  EXPECT_EQ(answers, "");
}

TEST(ScreenModel, SurvivesWhatWouldOverrunTheEmulator) {
  ScreenModel model(3, 2);
  model.Feed("\x1b[" + std::string(200, ';') + "31m\u4E2D" + "\x1b[?" + std::string(100, ';') + "1h");
  model.Resize(0, 0);
  EXPECT_EQ(model.Cols(), 3);
  EXPECT_EQ(model.Rows(), 2);
  EXPECT_EQ(Text(model.Capture().screen[0]), "\u4E2D");
}

TEST(ScreenModel, StaysWholeWhenMoved) {
  ScreenModel model(20, 3);
  ScreenModel moved = std::move(model);
  moved.Feed(Lines(1, 5));
  EXPECT_EQ(moved.Capture().scrollback.size(), 3u);
}

}  // namespace
// A flood is taken in large pieces whose scrolled-out lines are skipped;
// the model must end up as if every line had been drawn.
TEST(ScreenModel, AFloodEndsAsIfEveryLineWasDrawn) {
  const std::string before = "\x1b[1;32mstart\x1b[0m\r\n" + Lines(1, 1500);
  std::string flood;
  for (int i = 0; i < 30000; ++i) {
    // Colours that last for many lines, and lines with some of their own.
    if (i % 50 == 0) flood += "\x1b[1;3" + std::to_string(i / 50 % 8) + "m";
    if (i % 50 == 45) flood += "\x1b[m";
    flood += (i % 7 ? "row " : "a longer row that wraps on a narrow screen ") + std::to_string(i);
    if (i % 11 == 0) flood += " \x1b[4;44mmarked\x1b[K\x1b[24;49m";
    flood += "\r\n";
  }
  const std::string after = "\x1b[?1h\x1b[7mlast\x1b[0m\r\nprompt $ ";
  for (const auto& [cols, rows] : {std::pair{80, 24}, std::pair{20, 5}}) {
    ScreenModel whole(cols, rows), drawn(cols, rows);
    // The sequences before the flood are drawn, its lines skipped but for
    // the last screen and scrollback's worth.
    whole.Feed(before);
    whole.Feed(flood);
    whole.Settle();
    whole.Feed(after);
    const std::string all = before + flood + after;
    for (std::size_t at = 0; at < all.size(); at += 100) {
      drawn.Feed(std::string_view(all).substr(at, 100));
      drawn.Settle();
    }
    EXPECT_EQ(whole.Capture(), drawn.Capture()) << cols << "x" << rows;
  }
}

}  // namespace xterm

namespace xterm {
namespace {

// Every byte of the heap in use, mapped blocks (a flood's buffer) too.
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Lines that pack into the scrollback as large as lines can: a new pen, a
// wide character and combining marks in every cell. They stop short of the
// last column, where the emulator may take marks that come in a later
// write for the start of the next row.
std::string DenseLines(int count, int cols) {
  std::string text;
  for (int line = 0; line < count; ++line) {
    for (int col = 0; col + 2 < cols; col += 2) {
      text += "\x1b[38;2;" + std::to_string((line + col) % 256) + ";1;2;48;5;" + std::to_string(col % 256) + "m";
      text += "\u4E2D\u0301\u0302\u0303\u0304\u0305";
    }
    text += "\x1b[m\r\n";
  }
  return text;
}

// The footprint is what a budget counts, so it must cover the heap the model
// really takes, whatever the output.
TEST(ScreenModel, FootprintCoversTheHeapItTakes) {
  const struct {
    const char* name;
    int cols, rows;
    std::string output;
    int resizeCols, resizeRows;
  } cases[] = {
      {"a flood of plain lines", 80, 24, Lines(1, 400000), 0, 0},
      {"dense lines fill the scrollback", 200, 50, DenseLines(1100, 200), 0, 0},
      {"the largest screen", 1000, 500, DenseLines(300, 1000), 0, 0},
      {"the alternate screen", 200, 50, Lines(1, 60) + "\x1b[?1049h" + DenseLines(49, 200), 0, 0},
      {"grown after its output", 80, 24, DenseLines(1100, 80), 400, 250},
  };
  for (const auto& c : cases) {
    const std::size_t before = HeapInUse();
    ScreenModel model(c.cols, c.rows);
    const std::string_view output = c.output;
    for (std::size_t at = 0; at < output.size(); at += 32 * 1024) {
      model.Feed(output.substr(at, 32 * 1024));
      EXPECT_LE(HeapInUse() - before, model.Footprint()) << c.name << " after " << at << " bytes";
    }
    model.Settle();
    EXPECT_LE(HeapInUse() - before, model.Footprint()) << c.name;
    if (c.resizeCols) {
      model.Resize(c.resizeCols, c.resizeRows);
      EXPECT_LE(HeapInUse() - before, model.Footprint()) << c.name << " after the resize";
    }
  }
}

// Models that share a budget hold no more than it together; one of them,
// flooded and grown, holds no more than its most and leaves room for
// others, and still shows the end of its output.
TEST(ScreenModel, ModelsStayWithinTheirBudget) {
  const std::size_t starting = ScreenModel::StartingBytes(80, 24);
  MemoryBudget budget(1 << 20, 512 << 10);
  ScreenModel flooded(80, 24, ScreenModel::kScrollbackLines, *budget.Open(starting));
  ScreenModel unbounded(80, 24);
  const std::string output = DenseLines(1100, 80) + Lines(1, 30000) + DenseLines(500, 80) + "end $ ";
  for (std::size_t at = 0; at < output.size(); at += 4096) {
    const std::string_view piece = std::string_view(output).substr(at, 4096);
    flooded.Feed(piece);
    unbounded.Feed(piece);
    ASSERT_LE(budget.Used(), budget.Limit());
    ASSERT_LE(flooded.Footprint(), budget.MostEach());
    ASSERT_LE(flooded.Footprint(), budget.Used());
  }
  const ScreenModel::Snapshot kept = flooded.Capture(), whole = unbounded.Capture();
  EXPECT_EQ(kept.screen, whole.screen);
  ASSERT_LT(kept.scrollback.size(), whole.scrollback.size()) << "the scrollback gave way";
  EXPECT_TRUE(std::equal(kept.scrollback.rbegin(), kept.scrollback.rend(), whole.scrollback.rbegin()))
      << "it keeps the newest lines";

  // Another model still gets a start; a screen its share cannot hold keeps
  // the size it had, and an alternate screen is drawn over the primary one.
  std::optional<MemoryBudget::Share> share = budget.Open(starting);
  ASSERT_TRUE(share);
  ScreenModel other(80, 24, ScreenModel::kScrollbackLines, std::move(*share));
  other.Resize(400, 250);
  EXPECT_EQ(std::pair(other.Cols(), other.Rows()), std::pair(80, 24));
  other.Resize(100, 30);
  EXPECT_EQ(std::pair(other.Cols(), other.Rows()), std::pair(100, 30));
  flooded.Resize(1000, 100);
  flooded.Feed(Lines(1, 10) + "\x1b[?1049h\x1b[H\x1b[2Kfull screen");
  const ScreenModel::Snapshot drawn = flooded.Capture();
  EXPECT_FALSE(drawn.altScreen);
  EXPECT_EQ(Text(drawn.screen[0]), "full screen");
  EXPECT_LE(budget.Used(), budget.Limit());
}

}  // namespace
}  // namespace xterm
