#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace xterm {

/// The page's window size: {"type":"resize","cols":C,"rows":R}.
struct ResizeMessage {
  std::string type;
  std::int64_t cols = 0;
  std::int64_t rows = 0;
};

/// The page's interrupt request: {"type":"signal","data":"SIGINT"}.
struct SignalMessage {
  std::string type;
  std::string data;
};

/// A flow-controlled page's acknowledgement: {"type":"ack","frames":N}, the
/// output frames its terminal has processed since its last one.
struct AckMessage {
  std::string type;
  std::int64_t frames = 0;
};

/// The deepest nesting of objects and arrays a message may have, counting its
/// own object. Far beyond anything a person writes, and small enough that the
/// decoder tracks open containers in one bit each on the stack.
inline constexpr std::size_t kMaxJsonNesting = 10000;

/// Strict JSON decoders for the two records. The message must be exactly one
/// JSON value with optional white space around it: an object fills the
/// record, `null` leaves it as it is, anything else fails.
///
/// Keys match a field name exactly or else ignoring ASCII letter case only
/// ("TYPE" fills type; no other case folding). Unknown keys are skipped but
/// their values must be valid JSON. A later duplicate key wins, and a `null`
/// value leaves its field as it was. Text fields take a string, number fields
/// an integer written without fraction or exponent that fits in 64 bits; a
/// value of another kind fails the decode, though the remaining keys are still
/// read. Bytes that are not UTF-8 inside strings are kept as they are.
///
/// Gives true when the decode succeeded; `out` may be partly filled otherwise.
bool DecodeResizeMessage(std::string_view json, ResizeMessage& out);
bool DecodeSignalMessage(std::string_view json, SignalMessage& out);
bool DecodeAckMessage(std::string_view json, AckMessage& out);

/// What one client message asks of the terminal.
struct ControlAction {
  enum class Kind {
    kInput,      ///< write the message to the terminal unchanged
    kResize,     ///< set the window size to cols x rows
    kNothing,    ///< a resize message with a size that is not positive, or
                 ///< input or an interrupt from a read-only client
    kInterrupt,  ///< interrupt the shell's foreground job
    kAck,        ///< the client has processed `frames` more output frames
  };
  Kind kind = Kind::kInput;
  std::int64_t cols = 0, rows = 0;
  std::int64_t frames = 0;

  bool operator==(const ControlAction&) const = default;
};

/// The longest message that can be a control message; every longer one is
/// input, whatever it holds. The largest a page sends is under 60 bytes, so
/// only this much of a message is ever assembled before it is classified.
inline constexpr std::size_t kLongestControlMessage = 4096;

/// Tells a resize message, a signal message and terminal input apart, and
/// an ack message too when `acks` (the client asked for flow control);
/// otherwise an ack message is input like any other text. A `readonly`
/// client's input and interrupts come out as nothing to do; its resizes
/// and acks count as anyone's. A message longer than kLongestControlMessage
/// is input.
/// Keystrokes cost a look at their first non-blank byte.
ControlAction ClassifyMessage(std::string_view message, bool acks = false, bool readonly = false);

/// What a piece of a message too long to be a control message comes to:
/// input, or nothing from a `readonly` client.
ControlAction ClassifyPiece(bool readonly);

/// How one client's messages are told apart: acks count only with flow
/// control, a read-only client's input and interrupts come to nothing, and
/// under "control=binary" (`binary`) a text message is input whatever it
/// holds while a binary one is a control message or else nothing.
struct ControlTerms {
  bool acks = false;
  bool readonly = false;
  bool binary = false;
};

/// What one message of a client asks, or one piece (not `whole`) of a
/// message too long to be a control message; `binaryFrame` for a binary
/// message. Without `terms.binary` the kind of message makes no difference.
ControlAction Classify(std::string_view message, bool whole, bool binaryFrame, ControlTerms terms);

}  // namespace xterm
