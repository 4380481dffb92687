#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xterm/screen/memory_budget.h"
#include "xterm/screen/mode_tracker.h"
#include "xterm/screen/screen_line.h"

namespace xterm {

/// A terminal's screen and scrollback, kept on the server for a session whose client may come back.
///
/// The shell's output goes through an emulator (libvterm) into a screen and
/// a bounded scrollback; Serialize gives what makes a freshly reset browser
/// terminal of the same size show the same again.
///
/// What it holds is counted against a MemoryBudget::Share, so that models
/// together stay within a budget. When its share cannot grow, the model
/// holds less: its scrollback loses its oldest lines, a flood is taken in
/// pieces of a quiet session's size, a resize keeps the size it had, and a
/// program's alternate screen is drawn over the primary one.
class ScreenModel {
 public:
  static constexpr std::size_t kScrollbackLines = 1000;
  static constexpr int kMaxCols = 1000;
  static constexpr int kMaxRows = 500;
  /// At most this many cells a screen (the rows give way): two screens
  /// at 36 bytes a cell then take about 7 MB.
  static constexpr int kMaxCells = 100'000;

  /// Sizes are clamped to 3..kMaxCols and 2..kMaxRows, where the emulator
  /// holds: it writes past a one-column row when a wide character comes, a
  /// carriage return does not end the pending wrap after a wide character
  /// that fills a two-column row, and a one-row screen scrolls nothing into
  /// the scrollback; then the rows to at most kMaxCells.
  ScreenModel(int cols, int rows, std::size_t scrollbackLines = kScrollbackLines, MemoryBudget::Share share = {});
  ~ScreenModel();
  ScreenModel(ScreenModel&&) noexcept;
  ScreenModel& operator=(ScreenModel&&) noexcept;

  /// Takes bytes the shell wrote (valid UTF-8 text), cut anywhere. The work
  /// may wait for more output (up to 4 MiB), or for Settle, Resize, Serialize
  /// or Capture, which all see everything fed.
  void Feed(std::string_view output);
  /// Does the work Feed put off: call it when the output has paused, so
  /// that a quiet session holds no backlog.
  void Settle();
  /// Whether Feed has left no work for Settle.
  bool Settled() const;
  /// Clamped like the constructor's sizes.
  void Resize(int cols, int rows);
  int Cols() const;
  int Rows() const;

  /// The bytes a model of this size holds before any output: what a share
  /// must have room for to start one.
  static std::size_t StartingBytes(int cols, int rows);
  /// The bytes counted now: what the model's share holds, rounded up.
  std::size_t Footprint() const;

  /// Escape sequences which, written into a just-reset terminal of the
  /// same size, reproduce what the model shows: the scrollback, the screen
  /// (the alternate one too, over the primary one), the cursor, the modes
  /// and the pen. It asks the terminal nothing.
  std::string Serialize() const;

  /// A comparable picture of the model, for tests and fuzzing: what
  /// Serialize writes, read back the way Serialize reads it. Left out, as
  /// Serialize cannot reproduce them in a fresh terminal: the saved cursor
  /// (DECSC), character sets, tab stops, insert and newline modes (IRM,
  /// LNM), a wrap pending at the end of a row, and which lines wrapped
  /// (libvterm 0.1.4 does not tell). Cells are as the browser's terminal
  /// shows them: a wide character half written over is no longer there
  /// (libvterm keeps half of it marked), and the column to the right of a
  /// wide character has its pen.
  struct Snapshot {
    int cols = 0;
    int rows = 0;
    std::vector<ScreenLine> scrollback;  ///< oldest first, lines wider than the screen cut to its width
    std::vector<ScreenLine> screen;
    bool altScreen = false;
    int altScreenMode = 0;             ///< on the alternate screen, the mode that switched: 47, 1047 or 1049
    std::vector<ScreenLine> primary;   ///< on the alternate screen, the primary screen under it
    int primaryCursorRow = 0;          ///< on the alternate screen, where the cursor was on the primary one
    int primaryCursorCol = 0;
    int cursorRow = 0;
    int cursorCol = 0;
    bool cursorVisible = true;
    bool cursorBlink = true;
    int cursorShape = 1;  ///< 1 block, 2 underline, 3 bar
    bool reverseVideo = false;
    TerminalModes modes;
    CellPen pen;

    bool operator==(const Snapshot&) const = default;
  };
  Snapshot Capture() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace xterm
