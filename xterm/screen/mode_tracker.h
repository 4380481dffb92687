#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace xterm {

/// The modes a full-screen program sets that the emulator keeps to itself:
/// what the keyboard and the mouse send, and where the program draws.
struct TerminalModes {
  bool applicationCursor = false;  ///< DECCKM, ?1
  bool applicationKeypad = false;  ///< DECKPAM (ESC =), DECKPNM (ESC >)
  bool originMode = false;         ///< DECOM, ?6
  bool autowrap = true;            ///< DECAWM, ?7
  bool focusEvents = false;        ///< ?1004
  bool bracketedPaste = false;     ///< ?2004
  int mouseTracking = 0;           ///< 0, or the mode that turned it on: 9, 1000, 1002 or 1003
  int mouseEncoding = 0;           ///< 0, or 1005, 1006 or 1015
  int scrollTop = 0;               ///< first row of the scroll region (DECSTBM), from 0
  int scrollBottom = -1;           ///< the row after its last, or -1 for the screen's bottom

  bool operator==(const TerminalModes&) const = default;
};

/// Reads a shell's output on its way into the emulator, parsing escape
/// sequences the way the emulator's parser does (so both agree on where
/// each ends, however the output is cut), and keeps TerminalModes.
///
/// It also shields the emulator from what it gets wrong:
/// - a control sequence with more than 16 parameters overruns its
///   parameter array, so the parameters past the 16th are left out;
/// - it takes only the first mode of `CSI ? Pm h`, so private modes are
///   taken out of the stream and handed over one at a time;
/// - it reads `CSI s` as DECSLRM (which homes the cursor) where the browser's
///   terminal saves the cursor, and ignores `CSI u`: both become DECSC/DECRC;
/// - it draws double-width and double-height lines (ESC # 3/4/6), which the
///   browser's terminal does not, so those are dropped;
/// - it knows neither DECSTR nor `CSI 3 J`, which are reported;
/// - it puts a saved cursor back where it was even if the screen has
///   shrunk since: DECRC is reported, for the cursor to be brought back;
/// - REP (`CSI n b`) after no character, or after a combining mark alone,
///   loops forever: the tracker writes the repeated character out instead;
/// - it prints C1 controls that come in UTF-8 (U+0080-U+009F), which the
///   browser's terminal obeys: they become their 7-bit forms (ESC and a
///   byte from 0x40 to 0x5F).
class ModeTracker {
 public:
  /// Takes the output for the emulator and what the tracker saw in it, in
  /// stream order.
  class Handler {
   public:
    /// Bytes for the emulator.
    virtual void Forward(std::string_view bytes) = 0;
    /// One mode of `CSI ? Pm h` (set) or `CSI ? Pm l`; Modes() has it already.
    virtual void PrivateMode(int mode, bool set) = 0;
    /// RIS (hard) or DECSTR, after the emulator has seen it and Modes() went back.
    virtual void Reset(bool hard) = 0;
    /// `CSI 3 J`: the scrollback is to go.
    virtual void EraseScrollback() = 0;
    /// DECRC (`ESC 8`, `CSI u`), after the emulator has seen it.
    virtual void CursorRestored() = 0;

   protected:
    ~Handler() = default;
  };

  explicit ModeTracker(int rows) : rows_(rows) {}

  /// Parses `output`, which may start or end inside a sequence.
  void Feed(std::string_view output, Handler& handler);
  /// Follows the emulator, which cuts the scroll region to the new height.
  /// A region starting below the new bottom is reset, and true returned:
  /// the emulator keeps it and then scrolls a negative height, so it is to
  /// get `CSI r`.
  bool Resize(int rows);
  /// Ends the sequence in progress, as CAN sent to the emulator does there.
  void Cancel() { state_ = State::kGround; }
  /// Not inside a sequence: the next byte starts text or a new one.
  bool Between() const { return state_ == State::kGround; }
  const TerminalModes& Modes() const { return modes_; }

  /// The most parameters the emulator holds.
  static constexpr std::size_t kMaxParameters = 16;
  /// The most characters one REP writes: a row of the widest screen.
  static constexpr int kMaxRepeat = 1000;

 private:
  enum class State : std::uint8_t { kGround, kEscape, kCsiLeader, kCsiParameters, kCsiIntermediates, kString, kStringEscape };

  /// Feed's work; a C2 at the end of `output` is held back when `holdLead`,
  /// as it may start a C1 control that the next output ends.
  void Parse(std::string_view output, Handler& handler, bool holdLead);
  void Escape(const char* final, Handler& handler);
  void Csi(const char* final, Handler& handler);
  void SetPrivateMode(int mode, bool set);
  void SetScrollRegion();
  void SoftReset();
  /// Keeps the last bytes of text, which reads may cut inside a character.
  void NoteText(const char* start, const char* end);
  /// The last character of the text so far, in UTF-8.
  std::string_view LastCharacter() const;
  /// The parameter as the emulator reads it: 31 bits, or -1 when missing.
  int Parameter(std::size_t index) const;

  // The bytes from runStart_ up to the one being looked at go to the
  // emulator unless something is dropped or inserted in between.
  void Flush(const char* upTo, Handler& handler);
  void Drop(const char* byte, Handler& handler);

  TerminalModes modes_;
  int rows_;
  State state_ = State::kGround;
  char leader_ = 0;
  std::uint8_t leaderLength_ = 0;
  char intermediate_ = 0;
  std::uint8_t intermediateLength_ = 0;
  std::array<std::uint64_t, kMaxParameters> parameters_{};
  std::array<bool, kMaxParameters> present_{};
  std::size_t parameterIndex_ = 0;
  bool dropping_ = false;  ///< past the last parameter the emulator holds
  const char* runStart_ = nullptr;
  std::array<char, 4> textTail_{};  ///< the last bytes of text but controls, for REP
  std::uint8_t textTailSize_ = 0;
  bool heldLead_ = false;  ///< a C2 ended the last output
};

}  // namespace xterm
