/*
 * Runs terminal output through a state machine that outlives each call, so a sequence may be cut
 * anywhere. Bytes go out in runs: runStart_ marks the first one not yet sent, Flush() sends up to
 * a point, and Drop() also leaves one byte out. Escape() and Csi() act on a final byte, and flush
 * before reporting to the handler to keep stream order. The start of a sequence may have gone out
 * with an earlier output, so one that must not take effect loses its final byte and is ended with
 * CAN. Printed text leaves its last bytes in textTail_ for REP.
 */
#include "xterm/screen/mode_tracker.h"

#include <algorithm>
#include <cstring>

namespace xterm {
namespace {

constexpr char kEsc = 0x1B;
// CAN ends whatever sequence the emulator is in and does nothing else.
constexpr std::string_view kCancel = "\x18";
constexpr std::uint8_t kMaxCollected = 15;  // leader and intermediate bytes the emulator keeps
// The first byte of U+0080-U+00BF in UTF-8; the C1 controls are C2 80 to C2 9F.
constexpr unsigned char kC1Lead = 0xC2;

bool IsC1Second(char byte) {
  const auto c = static_cast<unsigned char>(byte);
  return c >= 0x80 && c < 0xA0;
}

// The first byte from `p` that may start a sequence: ESC, a C1 control, or
// a C2 that ends the output. Null when there is none.
const char* NextIntroducer(const char* p, const char* end) {
  const void* esc = std::memchr(p, kEsc, end - p);
  const char* const stop = esc == nullptr ? end : static_cast<const char*>(esc);
  // Only a C2 ahead of the first ESC matters. C2 A9 is a printed character and is passed over,
  // while C2 9B is a C1 control.
  for (const char* lead = p; (lead = static_cast<const char*>(std::memchr(lead, kC1Lead, stop - lead))) != nullptr;
       ++lead) {
    if (lead + 1 == end || IsC1Second(lead[1])) return lead;
  }
  return esc == nullptr ? nullptr : stop;
}

}  // namespace

void ModeTracker::Feed(std::string_view output, Handler& handler) {
  // An empty output leaves the C2 waiting, as there is no second byte to judge it by.
  if (heldLead_ && !output.empty()) {
    heldLead_ = false;
    if (IsC1Second(output.front())) {
      // C2 9B, for example, becomes ESC and 0x9B - 0x40 = 0x5B, which is `[`.
      const char sevenBit[] = {kEsc, static_cast<char>(output.front() - 0x40)};
      Parse({sevenBit, 2}, handler, false);
      output.remove_prefix(1);
    } else {
      // The C2 began an ordinary character, so it goes out ahead of the rest; with holdLead false
      // it is not held a second time.
      const char lead = static_cast<char>(kC1Lead);
      Parse({&lead, 1}, handler, false);
    }
  }
  Parse(output, handler, true);
}

void ModeTracker::Parse(std::string_view output, Handler& handler, bool holdLead) {
  const char* p = output.data();
  const char* const end = p + output.size();
  runStart_ = p;
  for (; p < end; ++p) {
    if (state_ == State::kGround) {
      // Text is most of the output: little starts anything here.
      const char* const text = p;
      p = NextIntroducer(p, end);
      NoteText(text, p == nullptr ? end : p);
      if (p == nullptr) break;
    }
    const auto c = static_cast<unsigned char>(*p);
    // This applies in every state: inside a string, C2 9C becomes ESC and a backslash, which ends
    // the string.
    if (c == kC1Lead && (p + 1 == end ? holdLead : IsC1Second(p[1]))) {
      Drop(p, handler);
      if (p + 1 == end) {
        heldLead_ = true;
        break;
      }
      const char sevenBit[] = {kEsc, static_cast<char>(p[1] - 0x40)};
      Parse({sevenBit, 2}, handler, false);
      // The nested Parse() left runStart_ at the end of its local buffer, so it must be set back
      // into `output`, past both bytes of the control.
      runStart_ = ++p + 1;
      continue;
    }
    // These bytes leave the state alone but stay in the run, so the emulator still gets them.
    if (c == 0x00 || c == 0x7F) continue;
    if (c == 0x18 || c == 0x1A) {
      state_ = State::kGround;
      continue;
    }
    if (c == kEsc) {
      intermediateLength_ = 0;
      // In a string, ESC may be the first half of the terminator; elsewhere it abandons what was
      // in progress and starts afresh.
      state_ = state_ == State::kString ? State::kStringEscape : State::kEscape;
      continue;
    }
    // Other C0 controls act and leave the sequence going; BEL ends a string.
    if (c < 0x20 && !(c == 0x07 && state_ == State::kString)) continue;

    switch (state_) {
      case State::kGround:
        break;
      case State::kString:
        if (c == 0x07) state_ = State::kGround;
        break;
      case State::kStringEscape:
        if (c == '\\') {
          state_ = State::kGround;
          break;
        }
        // Without the backslash, the ESC began a new sequence: the string is over, and this byte
        // is read as the one after ESC.
        state_ = State::kEscape;
        [[fallthrough]];
      case State::kEscape:
        if (c == 'P' || c == ']') {
          state_ = State::kString;
        } else if (c == '[') {
          leaderLength_ = 0;
          state_ = State::kCsiLeader;
        } else if (c >= 0x20 && c <= 0x2F) {
          // Only the first intermediate is kept. The count tells whether it stood alone, and its
          // ceiling keeps it from wrapping round to a small number.
          if (intermediateLength_ == 0) intermediate_ = static_cast<char>(c);
          if (intermediateLength_ < kMaxCollected) ++intermediateLength_;
        } else if (intermediateLength_ == 0 && c >= 0x40 && c < 0x60) {
          state_ = State::kGround;  // a C1 control in its 7-bit form
        } else if (c >= 0x30 && c < 0x7F) {
          state_ = State::kGround;
          Escape(p, handler);
        }
        break;
      case State::kCsiLeader:
        if (c >= 0x3C && c <= 0x3F) {
          if (leaderLength_ == 0) leader_ = static_cast<char>(c);
          if (leaderLength_ < kMaxCollected) ++leaderLength_;
          break;
        }
        // The first byte that is no leader may already be a digit, a separator or the final byte,
        // so it falls through to be read as one.
        parameterIndex_ = 0;
        present_[0] = false;
        dropping_ = false;
        state_ = State::kCsiParameters;
        [[fallthrough]];
      case State::kCsiParameters:
        if (c >= '0' && c <= '9') {
          if (dropping_) {
            Drop(p, handler);
          } else {
            // Old values stay in the array until the first digit clears them. Overflow past 64
            // bits leaves the low 31 bits right, and Parameter() reads no others.
            std::uint64_t& value = parameters_[parameterIndex_];
            if (!present_[parameterIndex_]) value = 0;
            present_[parameterIndex_] = true;
            value = value * 10 + (c - '0');
          }
          break;
        }
        if (c == ';' || c == ':') {
          // Sixteen parameters need 15 separators. The 16th separator sets dropping_, and from
          // there digits and separators are left out while the final byte still goes through.
          if (dropping_ || parameterIndex_ + 1 == kMaxParameters) {
            dropping_ = true;
            Drop(p, handler);
          } else {
            present_[++parameterIndex_] = false;
          }
          break;
        }
        dropping_ = false;
        intermediateLength_ = 0;
        state_ = State::kCsiIntermediates;
        [[fallthrough]];
      case State::kCsiIntermediates:
        if (c >= 0x20 && c <= 0x2F) {
          if (intermediateLength_ == 0) intermediate_ = static_cast<char>(c);
          if (intermediateLength_ < kMaxCollected) ++intermediateLength_;
          break;
        }
        state_ = State::kGround;
        // A byte outside this range, such as a digit after an intermediate, ends the sequence with
        // no action.
        if (c >= 0x40 && c <= 0x7E) Csi(p, handler);
        break;
    }
  }
  // runStart_ points into the caller's bytes, so nothing may wait for the next call: even half a
  // sequence is sent now.
  Flush(end, handler);
}

void ModeTracker::Escape(const char* final, Handler& handler) {
  if (intermediateLength_ == 0) {
    switch (*final) {
      case '=':
        modes_.applicationKeypad = true;
        break;
      case '>':
        modes_.applicationKeypad = false;
        break;
      case 'c':
        // Sending the final byte first means that anything the handler forwards in reply comes
        // after the reset.
        Flush(final + 1, handler);
        modes_ = TerminalModes{};
        handler.Reset(true);
        break;
      case '8':
        Flush(final + 1, handler);
        handler.CursorRestored();
        break;
      default:
        break;
    }
    return;
  }
  if (intermediateLength_ == 1 && intermediate_ == '#' && (*final == '3' || *final == '4' || *final == '6')) {
    Drop(final, handler);
    handler.Forward(kCancel);
  }
}

void ModeTracker::Csi(const char* final, Handler& handler) {
  const char command = *final;
  if (leaderLength_ == 1 && leader_ == '?' && intermediateLength_ == 0 && (command == 'h' || command == 'l')) {
    Drop(final, handler);
    handler.Forward(kCancel);
    // `CSI ? 1 ; 1000 h` gives two reports, 1 and then 1000. An empty parameter reads as -1 and is
    // skipped.
    for (std::size_t i = 0; i <= parameterIndex_; ++i) {
      const int mode = Parameter(i);
      if (mode < 0) continue;
      SetPrivateMode(mode, command == 'h');
      handler.PrivateMode(mode, command == 'h');
    }
    return;
  }
  if (leaderLength_ == 0 && intermediateLength_ == 1 && intermediate_ == '!' && command == 'p') {
    Flush(final + 1, handler);
    SoftReset();
    handler.Reset(false);
    return;
  }
  // Past this point a leader or intermediate would change the meaning: `CSI > 1 u` is no cursor
  // restore and passes through untouched.
  if (leaderLength_ != 0 || intermediateLength_ != 0) return;
  switch (command) {
    case 'r':
      SetScrollRegion();
      break;
    case 'J':
      if (Parameter(0) == 3) {
        Flush(final + 1, handler);
        handler.EraseScrollback();
      }
      break;
    case 'b': {
      Drop(final, handler);
      handler.Forward(kCancel);
      // A missing count (-1) or 0 becomes 1, and a huge one is cut to kMaxRepeat.
      const int count = std::min(std::max(Parameter(0), 1), kMaxRepeat);
      const std::string_view character = LastCharacter();
      for (int i = 0; i < count; ++i) handler.Forward(character);
      break;
    }
    case 's':
    case 'u':
      Drop(final, handler);
      handler.Forward(kCancel);
      // The literals are split because 7 and 8 are hex digits, which `\x1b` would otherwise take
      // in.
      handler.Forward(command == 's' ? "\x1b" "7" : "\x1b" "8");
      if (command == 'u') handler.CursorRestored();
      break;
    default:
      break;
  }
}

void ModeTracker::SetPrivateMode(int mode, bool set) {
  switch (mode) {
    case 1:
      modes_.applicationCursor = set;
      break;
    case 6:
      modes_.originMode = set;
      break;
    case 7:
      modes_.autowrap = set;
      break;
    case 9:
    case 1000:
    case 1002:
    case 1003:
      // One field serves all four modes: setting one replaces another, and resetting any of them
      // turns tracking off, even if a different one was on.
      modes_.mouseTracking = set ? mode : 0;
      break;
    case 1004:
      modes_.focusEvents = set;
      break;
    case 1005:
    case 1006:
    case 1015:
      modes_.mouseEncoding = set ? mode : 0;
      break;
    case 2004:
      modes_.bracketedPaste = set;
      break;
    default:
      break;
  }
}

// The emulator's rules, so that the region here is the one it scrolls.
void ModeTracker::SetScrollRegion() {
  // Parameters count rows from 1 and include the last. With 24 rows, `5;20` gives top 4 and bottom
  // 20, the row after the last; `1;24` covers the screen and is stored as 0 and -1, so it follows
  // later resizes.
  const int first = Parameter(0);
  const int last = parameterIndex_ >= 1 ? Parameter(1) : -1;
  int top = std::clamp((first < 0 ? 1 : first) - 1, 0, rows_);
  int bottom = std::max(last, -1);
  if (top == 0 && bottom == rows_) {
    bottom = -1;
  } else {
    bottom = std::min(bottom, rows_);
  }
  // An empty or inverted region becomes the full screen: `10;5` gives top 9 and bottom 5, hence 0
  // and -1.
  if ((bottom < 0 ? rows_ : bottom) <= top) {
    top = 0;
    bottom = -1;
  }
  modes_.scrollTop = top;
  modes_.scrollBottom = bottom;
}

// With top 9 and bottom 20, a resize to 15 rows cuts the bottom to 15 and keeps the region; one to
// 9 rows leaves nothing below the top, so it is reset.
bool ModeTracker::Resize(int rows) {
  rows_ = rows;
  if (modes_.scrollBottom > rows) modes_.scrollBottom = rows;
  if ((modes_.scrollBottom < 0 ? rows : modes_.scrollBottom) > modes_.scrollTop) return false;
  modes_.scrollTop = 0;
  modes_.scrollBottom = -1;
  return true;
}

// What the emulator's soft reset puts back; the mouse stays as it is.
void ModeTracker::SoftReset() {
  TerminalModes fresh;
  fresh.mouseTracking = modes_.mouseTracking;
  fresh.mouseEncoding = modes_.mouseEncoding;
  modes_ = fresh;
}

void ModeTracker::NoteText(const char* start, const char* end) {
  std::array<char, 4> last{};
  std::size_t taken = 0;
  // Walking back from the end stops after four printable bytes, enough for the longest UTF-8
  // character, and fills `last` from the right.
  for (const char* p = end; p > start && taken < last.size();) {
    const auto byte = static_cast<unsigned char>(*--p);
    if (byte >= 0x20 && byte != 0x7F) last[last.size() - ++taken] = static_cast<char>(byte);
  }
  // Controls alone leave the tail as it was, so a REP after a newline still finds the character
  // before it.
  if (taken == 0) return;
  // The tail so far, then what was taken, of which the last four bytes stay.
  std::array<char, 8> joined{};
  std::copy_n(textTail_.begin(), textTailSize_, joined.begin());
  std::copy_n(last.end() - taken, taken, joined.begin() + textTailSize_);
  // A tail of `ab` and new text `cde` join to five bytes, of which `bcde` stays.
  const std::size_t size = textTailSize_ + taken;
  textTailSize_ = static_cast<std::uint8_t>(std::min(size, textTail_.size()));
  std::copy_n(joined.begin() + (size - textTailSize_), textTailSize_, textTail_.begin());
}

// Steps back over continuation bytes to a lead byte, whose value gives the length. The view points
// into textTail_, so it holds only until NoteText() next changes that.
std::string_view ModeTracker::LastCharacter() const {
  for (std::size_t i = textTailSize_; i > 0; --i) {
    const auto byte = static_cast<unsigned char>(textTail_[i - 1]);
    if (byte >= 0x80 && byte < 0xC0) continue;
    const std::size_t size = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    // The character must end exactly where the tail does: 61 E2 82 has its lead at index 1 and
    // needs 3 bytes, but 1 + 3 is not 3, so nothing is returned.
    if (i - 1 + size != textTailSize_) return {};
    return {textTail_.data() + i - 1, size};
  }
  return {};
}

int ModeTracker::Parameter(std::size_t index) const {
  // Slots past parameterIndex_, or not marked present, may hold values from an earlier sequence.
  if (index > parameterIndex_ || !present_[index]) return -1;
  // The emulator keeps 31 bits; all of them set means "missing" to it.
  const auto value = static_cast<int>(parameters_[index] & 0x7FFFFFFF);
  // So 2147483647 reads as missing, while 2147483650 wraps to 2.
  return value == 0x7FFFFFFF ? -1 : value;
}

// An empty run makes no Forward() call, so successive drops send nothing between them.
void ModeTracker::Flush(const char* upTo, Handler& handler) {
  if (upTo > runStart_) handler.Forward({runStart_, static_cast<std::size_t>(upTo - runStart_)});
  runStart_ = upTo;
}

// What precedes the byte goes out first, which keeps anything the caller then inserts in its place
// in the stream.
void ModeTracker::Drop(const char* byte, Handler& handler) {
  Flush(byte, handler);
  runStart_ = byte + 1;
}

}  // namespace xterm
