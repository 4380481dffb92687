#include "xterm/screen/screen_model.h"

#include <vterm.h>

#include <algorithm>
#include <array>
#include <bit>
#include <unordered_map>
#include <utility>

#include "xterm/screen/overwritten_output.h"

namespace xterm {
namespace {

// Larger writes make the emulator's text handler put a larger array on the stack.
constexpr std::size_t kMaxWrite = 4096;
// Marks the column covered by the wide character to its left.
constexpr std::uint32_t kCovered = 0xFFFFFFFF;
// What the emulator holds per cell of a screen (its ScreenCell).
constexpr std::size_t kCellBytes = 36;
// What it and the model hold besides: the emulator's state and the
// tracker, and per column a row of cells to hand over and a tab stop.
constexpr std::size_t kFixedBytes = 16 * 1024;
constexpr std::size_t kColumnBytes = 64;
// A share grows by this much at a time, so that scrolling seldom touches
// the budget that every loop shares.
constexpr std::size_t kShareStep = 64 * 1024;

int ClampCols(int cols) { return std::clamp(cols, 3, ScreenModel::kMaxCols); }
int ClampRows(int rows, int cols) {
  return std::clamp(rows, 2, std::min(ScreenModel::kMaxRows, ScreenModel::kMaxCells / ClampCols(cols)));
}
std::size_t ScreenBytes(int cols, int rows, int screens) {
  return kFixedBytes + kColumnBytes * cols + kCellBytes * cols * rows * screens;
}

struct VTermDeleter {
  void operator()(VTerm* vt) const { vterm_free(vt); }
};
using VTermPtr = std::unique_ptr<VTerm, VTermDeleter>;

VTermPtr NewTerminal(int rows, int cols) {
  VTermPtr vt(vterm_new(rows, cols));
  vterm_set_utf8(vt.get(), 1);
  // Answers to queries (DA, DSR) go nowhere: the shell gets its answers
  // from the browser's terminal when one is attached, and no answer while not.
  vterm_output_set_callback(vt.get(), [](const char*, std::size_t, void*) {}, nullptr);
  return vt;
}

CellColor ToColor(const VTermColor& color) {
  if (color.type & VTERM_COLOR_DEFAULT_MASK) return {};
  if (VTERM_COLOR_IS_INDEXED(&color)) return {CellColor::Kind::kIndexed, color.indexed.idx, 0, 0};
  return {CellColor::Kind::kRgb, color.rgb.red, color.rgb.green, color.rgb.blue};
}

CellPen ToPen(const VTermScreenCell& cell, bool reverseVideo) {
  CellPen pen;
  pen.bold = cell.attrs.bold;
  pen.italic = cell.attrs.italic;
  pen.blink = cell.attrs.blink;
  // The emulator hands cells out with DECSCNM applied; kept apart here.
  pen.reverse = cell.attrs.reverse != static_cast<unsigned>(reverseVideo);
  pen.strike = cell.attrs.strike;
  pen.underline = static_cast<std::uint8_t>(cell.attrs.underline);
  pen.font = static_cast<std::uint8_t>(cell.attrs.font);
  pen.foreground = ToColor(cell.fg);
  pen.background = ToColor(cell.bg);
  return pen;
}

int CharCount(const VTermScreenCell& cell) {
  int count = 0;
  while (count < VTERM_MAX_CHARS_PER_CELL && cell.chars[count] != 0) ++count;
  return count;
}

/// Packs a row of the emulator's cells, without the blank ones at its end.
/// A covered column without a wide character to its left (one moved by
/// inserting or deleting characters) is an erased cell.
void EncodeRow(const VTermScreenCell* cells, int cols, bool reverseVideo, std::string& out) {
  int end = cols;
  while (end > 0 && cells[end - 1].chars[0] == 0 && ToPen(cells[end - 1], reverseVideo) == CellPen{}) --end;
  LineEncoder encoder(out);
  std::array<char32_t, VTERM_MAX_CHARS_PER_CELL> chars{};
  for (int col = 0; col < end; ++col) {
    const VTermScreenCell& cell = cells[col];
    const CellPen pen = ToPen(cell, reverseVideo);
    if (cell.chars[0] == kCovered) {
      if (col == 0 || cells[col - 1].width != 2) encoder.Cell(chars.data(), 0, 1, pen);
      continue;
    }
    const int count = CharCount(cell);
    std::copy_n(cell.chars, count, chars.begin());
    encoder.Cell(chars.data(), count, count == 0 ? 1 : cell.width, pen);
  }
}

/// The emulator's own width of characters, which it does not export: a
/// one-row terminal is asked where its cursor ends after each. Plain
/// characters below U+0300 are one column and are not asked about.
class WidthProbe {
 public:
  int Width(char32_t c) {
    if (c >= 0x20 && c < 0x300) return 1;
    const auto [it, added] = widths_.try_emplace(c, 0);
    if (!added) return it->second;
    if (!vt_) {
      vt_ = NewTerminal(1, 8);
      state_ = vterm_obtain_state(vt_.get());
      vterm_state_reset(state_, 1);
    }
    std::string bytes = "\r";
    AppendUtf8(bytes, c);
    vterm_input_write(vt_.get(), bytes.data(), bytes.size());
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    it->second = pos.col;
    return pos.col;
  }

 private:
  VTermPtr vt_;
  VTermState* state_ = nullptr;
  std::unordered_map<char32_t, int> widths_;
};

/// Brings a line to what the browser's terminal would show for it. The
/// emulator leaves half of a wide character marked when the other half is
/// written over: a narrow character over the left half stays marked wide
/// (it is narrow, and the column it covered erased), a wide character whose
/// right half was written over stays (it is erased).
void Normalize(ScreenLine& line, WidthProbe& probe) {
  for (std::size_t col = 0; col < line.size(); ++col) {
    ScreenCell& cell = line[col];
    if (cell.chars.empty()) {
      if (cell.width == 0 && col > 0) cell.pen = line[col - 1].pen;
      continue;
    }
    const int width = probe.Width(cell.chars[0]);
    if (cell.width == 2 && width != 2) {
      cell.width = 1;
      if (col + 1 < line.size()) line[col + 1] = {{}, 1, cell.pen};
    } else if (cell.width == 1 && width == 2) {
      cell.chars.clear();
    }
  }
  TrimLine(line);
}

/// Cuts a line at `cols`; a wide character that no longer fits is dropped.
void Crop(ScreenLine& line, int cols) {
  if (line.size() <= static_cast<std::size_t>(cols)) return;
  line.resize(cols);
  if (line.back().width == 2) line.back() = ScreenCell{};
  TrimLine(line);
}

/// Splits a line wider than the screen the way the terminal wraps it.
void Wrap(ScreenLine line, int cols, std::vector<ScreenLine>& out) {
  std::size_t start = 0;
  while (line.size() - start > static_cast<std::size_t>(cols)) {
    std::size_t end = start + cols;
    if (line[end - 1].width == 2) --end;  // goes to the next row whole
    out.emplace_back(line.begin() + start, line.begin() + end);
    TrimLine(out.back());
    start = end;
  }
  out.emplace_back(line.begin() + start, line.end());
}

/// A bounded ring of packed lines, oldest first. Slots are reused once
/// it is full, so scrolling allocates little.
class LineRing {
 public:
  explicit LineRing(std::size_t capacity) : capacity_(capacity) {}

  std::size_t Capacity() const { return capacity_; }
  std::size_t Size() const { return size_; }
  const std::string& operator[](std::size_t i) const { return lines_[(start_ + i) % lines_.size()]; }
  /// The heap the lines take, their slots counted full.
  std::size_t Bytes() const { return capacity_ * sizeof(std::string) + heap_; }

  /// Has `write` fill an empty slot for the newest line, dropping the
  /// oldest if full.
  template <class Write>
  void Push(Write write) {
    std::string* slot;
    if (size_ < lines_.size()) {
      slot = &lines_[(start_ + size_++) % lines_.size()];
    } else if (lines_.size() < capacity_) {
      // Oldest first again, should a drop have moved the start.
      std::rotate(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(start_), lines_.end());
      start_ = 0;
      if (lines_.empty()) lines_.reserve(capacity_);
      slot = &lines_.emplace_back();
      ++size_;
    } else {
      slot = &lines_[start_];
      start_ = (start_ + 1) % lines_.size();
    }
    heap_ -= Heap(*slot);
    slot->clear();
    write(*slot);
    heap_ += Heap(*slot);
  }
  /// Takes the newest line out.
  std::string Pop() {
    std::string line = std::move(lines_[(start_ + --size_) % lines_.size()]);
    heap_ -= Heap(line);
    return line;
  }
  /// Frees the oldest line.
  void DropOldest() {
    std::string& oldest = lines_[start_];
    heap_ -= Heap(oldest);
    std::string().swap(oldest);
    start_ = (start_ + 1) % lines_.size();
    --size_;
  }
  void Clear() {
    lines_ = {};
    start_ = size_ = heap_ = 0;
  }

 private:
  // Short strings live inside the slot itself.
  static std::size_t Heap(const std::string& line) {
    return line.capacity() > std::string().capacity() ? line.capacity() + 1 : 0;
  }

  std::vector<std::string> lines_;
  std::size_t capacity_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
  std::size_t heap_ = 0;
};

/// Writes escape sequences for a just-reset terminal.
class Writer {
 public:
  Writer(std::string& out, WidthProbe& probe, int cols) : out_(out), probe_(probe), cols_(cols) {}

  void Pen(const CellPen& pen) {
    if (pen == pen_) return;
    pen_ = pen;
    out_ += "\x1b[0";
    const auto flag = [&](bool on, std::string_view code) {
      if (on) (out_ += ';') += code;
    };
    flag(pen.bold, "1");
    flag(pen.italic, "3");
    flag(pen.underline == 1, "4");
    flag(pen.underline == 2, "21");
    flag(pen.underline == 3, "4:3");
    flag(pen.blink, "5");
    flag(pen.reverse, "7");
    flag(pen.strike, "9");
    if (pen.font != 0) (out_ += ';') += std::to_string(10 + pen.font);
    Color(pen.foreground, 30, 90, "38");
    Color(pen.background, 40, 100, "48");
    out_ += 'm';
  }

  void Csi(int n, char final) {
    out_ += "\x1b[";
    out_ += std::to_string(n);
    out_ += final;
  }

  void MoveTo(int row, int col) {
    out_ += "\x1b[";
    out_ += std::to_string(row + 1);
    out_ += ';';
    out_ += std::to_string(col + 1);
    out_ += 'H';
  }

  /// Writes a line from the cursor, which is at the start of a row that
  /// is blank with the default pen.
  void Line(const ScreenLine& line) {
    int cursor = 0;
    const auto moveTo = [&](int col) {
      if (col > cursor) Csi(col - cursor, 'C');
      cursor = col;
    };
    for (std::size_t col = 0; col < line.size();) {
      const ScreenCell& cell = line[col];
      if (cell.chars.empty()) {
        std::size_t end = col + 1;
        while (end < line.size() && line[end].chars.empty() && line[end].width == 1 && line[end].pen == cell.pen) ++end;
        if (!(cell.pen == CellPen{})) {
          moveTo(static_cast<int>(col));
          Pen(cell.pen);
          if (end == static_cast<std::size_t>(cols_)) {
            out_ += "\x1b[K";
          } else {
            Csi(static_cast<int>(end - col), 'X');
          }
        }
        col = end;
        continue;
      }
      moveTo(static_cast<int>(col));
      Pen(cell.pen);
      const int width = probe_.Width(cell.chars[0]);
      // A combining mark alone in its cell would join the character to its
      // left; written over a space, after moving back onto it, it stays apart.
      if (width == 0) {
        out_ += ' ';
        Csi(static_cast<int>(col) + 1, 'G');
      }
      for (const char32_t c : cell.chars) AppendUtf8(out_, c);
      cursor += width;
      col += cell.width == 2 ? 2 : 1;
    }
  }

 private:
  void Color(const CellColor& color, int base, int bright, std::string_view extended) {
    switch (color.kind) {
      case CellColor::Kind::kDefault:
        return;
      case CellColor::Kind::kIndexed:
        out_ += ';';
        if (color.red < 8) {
          out_ += std::to_string(base + color.red);
        } else if (color.red < 16) {
          out_ += std::to_string(bright + color.red - 8);
        } else {
          ((out_ += extended) += ";5;") += std::to_string(color.red);
        }
        return;
      case CellColor::Kind::kRgb:
        ((out_ += ';') += extended) += ";2;";
        ((out_ += std::to_string(color.red)) += ';') += std::to_string(color.green);
        (out_ += ';') += std::to_string(color.blue);
        return;
    }
  }

  std::string& out_;
  WidthProbe& probe_;
  int cols_;
  CellPen pen_;
};

}  // namespace

class ScreenModel::Impl final : ModeTracker::Handler {
 public:
  Impl(int cols, int rows, std::size_t scrollbackLines, MemoryBudget::Share share)
      : share_(std::move(share)),
        cols_(ClampCols(cols)),
        rows_(ClampRows(rows, cols)),
        vt_(NewTerminal(rows_, cols_)),
        screen_(vterm_obtain_screen(vt_.get())),
        state_(vterm_obtain_state(vt_.get())),
        tracker_(rows_),
        scrollback_(scrollbackLines) {
    vterm_screen_set_callbacks(screen_, &kCallbacks, this);
    // Damage is never asked for; merging it all spares the emulator a
    // second pass over every scroll.
    vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_SCROLL);
    ResetScreen();
    Fit();
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Feed(std::string_view output) {
    // Past a quiet session's share, this is a flood: its pieces all go
    // through one buffer, allocated once, if the share has room for it.
    if (pending_.capacity() < kMostPending && pending_.size() + output.size() > kKeptPending &&
        Afford(Footprint() - PendingBytes() + kMostPending)) {
      pending_.reserve(kMostPending);
    }
    const std::size_t piece = pending_.capacity() >= kMostPending ? kMostPending : kKeptPending;
    while (!output.empty()) {
      const std::size_t n = std::min(output.size(), piece - pending_.size());
      // Without a flood's buffer it grows in powers of two, so never past
      // the quiet share that Footprint counts, and a quiet session holds little.
      if (pending_.size() + n > pending_.capacity()) {
        pending_.reserve(std::bit_ceil(std::max<std::size_t>(pending_.size() + n, 1024)));
      }
      pending_.append(output.substr(0, n));
      output.remove_prefix(n);
      if (pending_.size() == piece) {
        // Up to the last whole line: a sequence cut in two would keep the
        // lines of the next piece from being skipped.
        const std::size_t line = pending_.rfind("\r\n");
        CatchUp(line == std::string::npos ? pending_.size() : line + 2);
      }
    }
  }

  bool Settled() const { return pending_.empty(); }

  void Settle() {
    CatchUp(pending_.size());
    if (pending_.capacity() > kKeptPending) {
      std::string().swap(pending_);
      Fit();
    }
  }

  static std::size_t StartingBytes(int cols, int rows, std::size_t scrollbackLines) {
    return ScreenBytes(ClampCols(cols), ClampRows(rows, cols), 1) + scrollbackLines * sizeof(std::string) +
           kKeptPending + 1;
  }

  std::size_t Footprint() const {
    return ScreenBytes(cols_, rows_, altEnabled_ ? 2 : 1) + primaryBytes_ + scrollback_.Bytes() + PendingBytes();
  }

  /// Gives the emulator what is pending up to `end`.
  void CatchUp(std::size_t end) {
    if (end == 0) return;
    std::string_view output(pending_.data(), end);
    // Lines that would only scroll through the screen and out of the
    // scrollback again are skipped: the emulator moves the whole screen
    // for every line that scrolls. Only lines of plain text (colours
    // allowed) after the last other sequence can be (a shell's prompt
    // holds some before a command's output).
    const std::size_t head = PlainTailStart(output);
    tracker_.Feed(output.substr(0, head), *this);
    output.remove_prefix(head);
    const TerminalModes& modes = tracker_.Modes();
    if (tracker_.Between() && modes.scrollTop == 0 && modes.scrollBottom < 0) {
      const std::size_t skipped = OverwrittenPrefix(output, 2 * static_cast<std::size_t>(rows_) + scrollback_.Capacity());
      tracker_.Feed(PenSequences(output.substr(0, skipped)), *this);
      output.remove_prefix(skipped);
    }
    tracker_.Feed(output, *this);
    pending_.erase(0, end);
  }

  void Resize(int cols, int rows) {
    Settle();
    cols = ClampCols(cols);
    rows = ClampRows(rows, cols);
    const int screens = altEnabled_ ? 2 : 1;
    if (!Afford(Footprint() - ScreenBytes(cols_, rows_, screens) + ScreenBytes(cols, rows, screens))) return;
    cols_ = cols;
    rows_ = rows;
    vterm_set_size(vt_.get(), rows_, cols_);
    const bool regionReset = tracker_.Resize(rows_);
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    // The emulator can leave the cursor above the screen when it shrinks,
    // and outside the scroll region under DECOM when lines come back from
    // the scrollback.
    const auto [top, bottom] = CursorRows();
    const int row = std::clamp(pos.row, top, bottom);
    if (regionReset || row != pos.row) {
      // The emulator's sequence in progress ends here, and the tracker's.
      tracker_.Cancel();
      std::string fix = "\x18";
      if (regionReset) fix += "\x1b[r";  // which homes the cursor
      fix += "\x1b[" + std::to_string(row - top + 1) + ";" + std::to_string(pos.col + 1) + "H";
      Forward(fix);
    }
    Fit();
  }

  int Cols() const { return cols_; }
  int Rows() const { return rows_; }

  Snapshot Capture() const {
    WidthProbe probe;
    Snapshot s;
    s.cols = cols_;
    s.rows = rows_;
    s.scrollback = Scrollback(probe);
    s.screen = ScreenRows(probe);
    s.altScreen = altScreen_;
    if (altScreen_) {
      s.altScreenMode = altScreenMode_;
      s.primary = PrimaryRows(probe);
      s.primaryCursorRow = std::min(primaryCursor_.row, rows_ - 1);
      s.primaryCursorCol = std::min(primaryCursor_.col, cols_ - 1);
    }
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    s.cursorRow = pos.row;
    s.cursorCol = pos.col;
    s.cursorVisible = cursorVisible_;
    s.cursorBlink = cursorBlink_;
    s.cursorShape = cursorShape_;
    s.reverseVideo = reverseVideo_;
    s.modes = tracker_.Modes();
    s.pen = Pen();
    return s;
  }

  std::string Serialize() const {
    Snapshot s = Capture();
    WidthProbe probe;
    std::string out;
    Writer writer(out, probe, cols_);
    // Lines written below the last row push the first ones into the scrollback.
    std::vector<ScreenLine> primary = s.altScreen ? s.primary : s.screen;
    // Blank rows at the bottom only matter for pushing lines up.
    if (s.scrollback.empty()) {
      while (!primary.empty() && primary.back().empty()) primary.pop_back();
    }
    bool first = true;
    for (const std::vector<ScreenLine>* lines : {&s.scrollback, &primary}) {
      for (const ScreenLine& line : *lines) {
        if (!first) {
          // The new row is erased with the pen of the line feed.
          writer.Pen({});
          out += "\r\n";
        }
        first = false;
        writer.Line(line);
      }
    }
    writer.Pen({});
    if (s.altScreen) {
      // 1049 saves the cursor to go back to when the program leaves.
      writer.MoveTo(s.primaryCursorRow, s.primaryCursorCol);
      out += "\x1b[?" + std::to_string(s.altScreenMode) + "h";
      for (int row = 0; row < rows_; ++row) {
        if (s.screen[row].empty()) continue;
        writer.MoveTo(row, 0);
        writer.Line(s.screen[row]);
      }
    }
    WriteModes(s, writer, out);
    writer.Pen(s.pen);
    return out;
  }

 private:
  // ModeTracker::Handler
  void Forward(std::string_view bytes) override {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kMaxWrite);
      vterm_input_write(vt_.get(), bytes.data(), n);
      bytes.remove_prefix(n);
    }
  }

  void PrivateMode(int mode, bool set) override {
    switch (mode) {
      case 47:
      case 1047:
      case 1049:
        if (set && !altScreen_) {
          SavePrimary();
          altScreenMode_ = mode;
          // The alternate buffer costs a screen's worth of cells; only
          // sessions that use it, and have room for it, get one. Once made,
          // the emulator keeps it.
          if (altEnabled_ || Afford(Footprint() + ScreenBytes(cols_, rows_, 1) - ScreenBytes(cols_, rows_, 0))) {
            altEnabled_ = true;
            vterm_screen_enable_altscreen(screen_, 1);
          } else {
            DropPrimary();
          }
        }
        // The emulator does not know 47, which is 1047 without clearing.
        Forward("\x1b[?" + std::to_string(mode == 47 ? 1047 : mode) + (set ? "h" : "l"));
        if (mode == 1049 && !set) CursorRestored();
        return;
      case 1048:
        Forward(set ? "\x1b[?1048h" : "\x1b[?1048l");
        if (!set) CursorRestored();
        return;
      case 69:
        // Left and right margins: the browser's terminal has none.
        return;
      default:
        Forward("\x1b[?" + std::to_string(mode) + (set ? "h" : "l"));
        return;
    }
  }

  void Reset(bool hard) override {
    if (!hard) {
      vterm_state_reset(state_, 0);
      return;
    }
    // RIS resets the emulator but leaves it on the alternate screen and
    // does not reach the scrollback; the browser's terminal drops both.
    if (altScreen_) Forward("\x1b[?1047l");
    ResetScreen();
    scrollback_.Clear();
  }

  void ResetScreen() {
    vterm_screen_reset(screen_, 1);
    // Restoring a cursor never saved gives the emulator a zeroed pen and a
    // hidden cursor of no shape; the browser's terminal gives the defaults.
    Forward("\x1b" "7");
  }

  void EraseScrollback() override { scrollback_.Clear(); }

  // The browser's terminal keeps a restored cursor within CursorRows; the
  // emulator puts it back anywhere.
  void CursorRestored() override {
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    const auto [top, bottom] = CursorRows();
    const int row = std::clamp(pos.row, top, bottom);
    const int col = std::min(pos.col, cols_ - 1);
    if (row == pos.row && col == pos.col) return;
    Forward("\x1b[" + std::to_string(row - top + 1) + ";" + std::to_string(col + 1) + "H");
  }

  /// The first and last rows the cursor can be put on: the screen's, or
  /// with DECOM the scroll region's, where a cursor position counts from.
  std::pair<int, int> CursorRows() const {
    const TerminalModes& modes = tracker_.Modes();
    if (!modes.originMode) return {0, rows_ - 1};
    return {modes.scrollTop, (modes.scrollBottom >= 0 ? modes.scrollBottom : rows_) - 1};
  }

  void SavePrimary() {
    primary_.assign(rows_, {});
    std::vector<VTermScreenCell> cells(cols_);
    primaryBytes_ = rows_ * sizeof(std::string);
    for (int row = 0; row < rows_; ++row) {
      ReadRow(row, cells);
      EncodeRow(cells.data(), cols_, reverseVideo_, primary_[row]);
      primaryBytes_ += primary_[row].capacity() + 1;
    }
    vterm_state_get_cursorpos(state_, &primaryCursor_);
  }

  void DropPrimary() {
    primary_ = {};
    primaryBytes_ = 0;
    altScreenMode_ = 0;
  }

  /// What pending_ is counted as: a quiet session's share at least, which
  /// Feed may take at any time.
  std::size_t PendingBytes() const { return std::max(pending_.capacity() + 1, kKeptPending + 1); }

  /// Whether the share holds `bytes`, growing it (a step ahead) if need be.
  bool Afford(std::size_t bytes) {
    if (bytes <= share_.Bytes()) return true;
    return share_.Resize(bytes + kShareStep - bytes % kShareStep) || share_.Resize(bytes);
  }

  /// Brings the share to the footprint: gives back what is no longer held,
  /// and when it cannot grow, drops the oldest lines of the scrollback.
  void Fit() {
    const std::size_t bytes = Footprint();
    if (bytes + 2 * kShareStep <= share_.Bytes()) share_.Resize(bytes + kShareStep - bytes % kShareStep);
    while (!Afford(Footprint()) && scrollback_.Size() > 0) scrollback_.DropOldest();
  }

  void ReadRow(int row, std::vector<VTermScreenCell>& cells) const {
    for (int col = 0; col < cols_; ++col) vterm_screen_get_cell(screen_, {row, col}, &cells[col]);
  }

  std::vector<ScreenLine> Scrollback(WidthProbe& probe) const {
    std::vector<ScreenLine> lines;
    for (std::size_t i = 0; i < scrollback_.Size(); ++i) {
      ScreenLine line = DecodeLine(scrollback_[i]);
      Normalize(line, probe);
      Wrap(std::move(line), cols_, lines);
    }
    const std::size_t limit = scrollback_.Capacity();
    if (lines.size() > limit) lines.erase(lines.begin(), lines.end() - limit);
    return lines;
  }

  std::vector<ScreenLine> ScreenRows(WidthProbe& probe) const {
    std::vector<ScreenLine> rows(rows_);
    std::vector<VTermScreenCell> cells(cols_);
    std::string packed;
    for (int row = 0; row < rows_; ++row) {
      ReadRow(row, cells);
      packed.clear();
      EncodeRow(cells.data(), cols_, reverseVideo_, packed);
      rows[row] = DecodeLine(packed);
      Normalize(rows[row], probe);
    }
    return rows;
  }

  std::vector<ScreenLine> PrimaryRows(WidthProbe& probe) const {
    std::vector<ScreenLine> rows(rows_);
    for (int row = 0; row < rows_ && row < static_cast<int>(primary_.size()); ++row) {
      rows[row] = DecodeLine(primary_[row]);
      Normalize(rows[row], probe);
      Crop(rows[row], cols_);
    }
    return rows;
  }

  CellPen Pen() const {
    const auto get = [&](VTermAttr attr) {
      VTermValue value;
      vterm_state_get_penattr(state_, attr, &value);
      return value;
    };
    VTermScreenCell cell{};
    cell.attrs.bold = get(VTERM_ATTR_BOLD).boolean;
    cell.attrs.underline = get(VTERM_ATTR_UNDERLINE).number;
    cell.attrs.italic = get(VTERM_ATTR_ITALIC).boolean;
    cell.attrs.blink = get(VTERM_ATTR_BLINK).boolean;
    cell.attrs.reverse = get(VTERM_ATTR_REVERSE).boolean;
    cell.attrs.strike = get(VTERM_ATTR_STRIKE).boolean;
    cell.attrs.font = get(VTERM_ATTR_FONT).number;
    cell.fg = get(VTERM_ATTR_FOREGROUND).color;
    cell.bg = get(VTERM_ATTR_BACKGROUND).color;
    return ToPen(cell, false);
  }

  void WriteModes(const Snapshot& s, Writer& writer, std::string& out) const {
    const TerminalModes& m = s.modes;
    if (m.scrollTop != 0 || m.scrollBottom >= 0) {
      (out += "\x1b[") += std::to_string(m.scrollTop + 1);
      // The emulator keeps a bottom past the screen's as the screen's own
      // row, which stays when the screen grows, and takes the screen's own
      // row as no region.
      if (m.scrollBottom >= 0) {
        (out += ';') += std::to_string(m.scrollBottom + (m.scrollTop == 0 && m.scrollBottom == rows_));
      }
      out += 'r';
    }
    const auto mode = [&](bool on, int number) {
      if (on) ((out += "\x1b[?") += std::to_string(number)) += 'h';
    };
    mode(m.originMode, 6);
    if (!m.autowrap) out += "\x1b[?7l";
    mode(s.reverseVideo, 5);
    mode(m.applicationCursor, 1);
    if (m.applicationKeypad) out += "\x1b=";
    mode(m.bracketedPaste, 2004);
    mode(m.focusEvents, 1004);
    mode(m.mouseTracking != 0, m.mouseTracking);
    mode(m.mouseEncoding != 0, m.mouseEncoding);
    if (s.cursorShape != VTERM_PROP_CURSORSHAPE_BLOCK || !s.cursorBlink) {
      // DECSCUSR: 1/2 block, 3/4 underline, 5/6 bar, the odd ones blinking.
      writer.Csi(2 * s.cursorShape - (s.cursorBlink ? 1 : 0), ' ');
      out += 'q';
    }
    if (!s.cursorVisible) out += "\x1b[?25l";
    // With DECOM the row counts from the top of the scroll region.
    writer.MoveTo(m.originMode ? s.cursorRow - m.scrollTop : s.cursorRow, s.cursorCol);
  }

  static int OnPushLine(int cols, const VTermScreenCell* cells, void* user) {
    auto& self = *static_cast<Impl*>(user);
    if (self.scrollback_.Capacity() == 0) return 1;
    self.scrollback_.Push([&](std::string& line) { EncodeRow(cells, cols, self.reverseVideo_, line); });
    self.Fit();
    return 1;
  }

  static int OnPopLine(int cols, VTermScreenCell* cells, void* user) {
    auto& self = *static_cast<Impl*>(user);
    if (self.scrollback_.Size() == 0) return 0;
    ScreenLine line = DecodeLine(self.scrollback_.Pop());
    Crop(line, cols);
    VTermColor defaultForeground, defaultBackground;
    vterm_state_get_default_colors(self.state_, &defaultForeground, &defaultBackground);
    const auto color = [](const CellColor& color, const VTermColor& fallback) {
      VTermColor out = fallback;
      if (color.kind == CellColor::Kind::kIndexed) vterm_color_indexed(&out, color.red);
      if (color.kind == CellColor::Kind::kRgb) vterm_color_rgb(&out, color.red, color.green, color.blue);
      return out;
    };
    for (int col = 0; col < cols; ++col) {
      const ScreenCell blank;
      const ScreenCell& from = col < static_cast<int>(line.size()) ? line[col] : blank;
      VTermScreenCell& cell = cells[col];
      cell = VTermScreenCell{};
      // The emulator steps over the cells by their width.
      cell.width = from.width == 2 ? 2 : 1;
      if (from.width == 0) cell.chars[0] = kCovered;
      std::copy_n(from.chars.begin(), std::min<std::size_t>(from.chars.size(), VTERM_MAX_CHARS_PER_CELL), cell.chars);
      cell.attrs.bold = from.pen.bold;
      cell.attrs.italic = from.pen.italic;
      cell.attrs.blink = from.pen.blink;
      // The emulator applies DECSCNM to what it takes back.
      cell.attrs.reverse = from.pen.reverse != self.reverseVideo_;
      cell.attrs.strike = from.pen.strike;
      cell.attrs.underline = from.pen.underline;
      cell.attrs.font = from.pen.font;
      cell.fg = color(from.pen.foreground, defaultForeground);
      cell.bg = color(from.pen.background, defaultBackground);
    }
    return 1;
  }

  static int OnTermProp(VTermProp prop, VTermValue* value, void* user) {
    auto& self = *static_cast<Impl*>(user);
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE:
        self.cursorVisible_ = value->boolean;
        break;
      case VTERM_PROP_CURSORBLINK:
        self.cursorBlink_ = value->boolean;
        break;
      case VTERM_PROP_CURSORSHAPE:
        self.cursorShape_ = value->number;
        break;
      case VTERM_PROP_REVERSE:
        self.reverseVideo_ = value->boolean;
        break;
      case VTERM_PROP_ALTSCREEN:
        self.altScreen_ = value->boolean;
        if (!self.altScreen_) self.DropPrimary();
        break;
      default:
        break;
    }
    return 1;
  }

  static constexpr VTermScreenCallbacks kCallbacks = {
      .damage = nullptr,
      .moverect = nullptr,
      .movecursor = nullptr,
      .settermprop = &OnTermProp,
      .bell = nullptr,
      .resize = nullptr,
      .sb_pushline = &OnPushLine,
      .sb_popline = &OnPopLine,
  };

  /// Output not yet given to the emulator: a flood is taken in large pieces,
  /// most of whose lines need not be drawn at all. Whatever a piece's size,
  /// the lines that fill the screen and the scrollback are drawn, so larger
  /// pieces cost less a byte: at 120x40, 78-column lines go in at about
  /// 300 MB/s in 4 MiB pieces and 90 MB/s in 1 MiB ones. A quiet session
  /// keeps none of it.
  static constexpr std::size_t kMostPending = 4 << 20;
  /// What pending_ keeps allocated between floods; output that goes past
  /// it makes a flood, which gets kMostPending until the session is quiet.
  static constexpr std::size_t kKeptPending = 64 * 1024;

  MemoryBudget::Share share_;
  std::string pending_;
  int cols_;
  int rows_;
  VTermPtr vt_;
  VTermScreen* screen_;
  VTermState* state_;
  ModeTracker tracker_;
  LineRing scrollback_;
  bool cursorVisible_ = true;
  bool cursorBlink_ = true;
  int cursorShape_ = VTERM_PROP_CURSORSHAPE_BLOCK;
  bool reverseVideo_ = false;
  bool altScreen_ = false;
  int altScreenMode_ = 0;
  // The primary screen as it was when the program switched to the
  // alternate one: the emulator keeps it but does not let it be read.
  std::vector<std::string> primary_;
  std::size_t primaryBytes_ = 0;
  VTermPos primaryCursor_{};
  // Whether the emulator has made its alternate screen.
  bool altEnabled_ = false;
};

ScreenModel::ScreenModel(int cols, int rows, std::size_t scrollbackLines, MemoryBudget::Share share)
    : impl_(std::make_unique<Impl>(cols, rows, scrollbackLines, std::move(share))) {}
ScreenModel::~ScreenModel() = default;
ScreenModel::ScreenModel(ScreenModel&&) noexcept = default;
ScreenModel& ScreenModel::operator=(ScreenModel&&) noexcept = default;

void ScreenModel::Feed(std::string_view output) { impl_->Feed(output); }
void ScreenModel::Resize(int cols, int rows) { impl_->Resize(cols, rows); }
int ScreenModel::Cols() const { return impl_->Cols(); }
int ScreenModel::Rows() const { return impl_->Rows(); }
std::size_t ScreenModel::Footprint() const { return impl_->Footprint(); }
std::size_t ScreenModel::StartingBytes(int cols, int rows) { return Impl::StartingBytes(cols, rows, kScrollbackLines); }
void ScreenModel::Settle() { impl_->Settle(); }
bool ScreenModel::Settled() const { return impl_->Settled(); }
std::string ScreenModel::Serialize() const {
  impl_->Settle();
  return impl_->Serialize();
}
ScreenModel::Snapshot ScreenModel::Capture() const {
  impl_->Settle();
  return impl_->Capture();
}

}  // namespace xterm
