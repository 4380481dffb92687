// Arbitrary client messages through ClassifyMessage, Classify and the two decoders:
// the answers are deterministic, agree with each other, survive white space
// around the message, and a resize written back out classifies the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_properties.h"
#include "xterm/protocol/control_message.h"

namespace {

using fuzz::Require;

using xterm::ControlAction;
using Kind = ControlAction::Kind;

struct Decoded {
  bool resizeOk = false;
  xterm::ResizeMessage resize;
  bool signalOk = false;
  xterm::SignalMessage signal;
};

Decoded Decode(std::string_view message) {
  Decoded d;
  d.resizeOk = xterm::DecodeResizeMessage(message, d.resize);
  d.signalOk = xterm::DecodeSignalMessage(message, d.signal);
  return d;
}

bool SameDecode(const Decoded& a, const Decoded& b) {
  return a.resizeOk == b.resizeOk && a.resize.type == b.resize.type && a.resize.cols == b.resize.cols &&
         a.resize.rows == b.resize.rows && a.signalOk == b.signalOk && a.signal.type == b.signal.type &&
         a.signal.data == b.signal.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);

  const ControlAction action = xterm::ClassifyMessage(message);
  Require(xterm::ClassifyMessage(message) == action, "classification is not deterministic");
  const Decoded decoded = Decode(message);
  Require(SameDecode(Decode(message), decoded), "decoding is not deterministic");

  // The classification is what the decoded records say.
  const bool isResize = decoded.resizeOk && decoded.resize.type == "resize";
  const bool isSignal = decoded.signalOk && decoded.signal.type == "signal";
  switch (action.kind) {
    case Kind::kResize:
      Require(isResize && action.cols == decoded.resize.cols && action.rows == decoded.resize.rows &&
                  action.cols > 0 && action.rows > 0,
              "resize action differs from the decoded resize");
      break;
    case Kind::kNothing:
      Require(isResize && (decoded.resize.cols <= 0 || decoded.resize.rows <= 0), "no-op without a bad size");
      break;
    case Kind::kInterrupt:
      Require(!isResize && isSignal, "interrupt without a signal message");
      break;
    case Kind::kInput:
      Require(!isResize && !isSignal, "a control message taken for input");
      break;
    case Kind::kAck:
      Require(false, "an acknowledgement from a client that did not ask for flow control");
      break;
  }

  // A read-only client's message changes the terminal's size at most: it
  // is what anyone's is, but typing or an interrupt.
  const ControlAction viewed = xterm::ClassifyMessage(message, false, true);
  const bool typed = action.kind == Kind::kInput || action.kind == Kind::kInterrupt;
  Require(typed ? viewed == ControlAction{Kind::kNothing} : viewed == action,
          "a read-only client's message classifies as more than a resize");

  // Under binary control a text message is always input, and a binary one
  // is what it classifies as, but that typing comes to nothing.
  const xterm::ControlTerms binary{.binary = true};
  Require(xterm::Classify(message, true, false, binary) == ControlAction{},
          "a text message under binary control is not input");
  const ControlAction framed = xterm::Classify(message, true, true, binary);
  Require(action.kind == Kind::kInput ? framed == ControlAction{Kind::kNothing} : framed == action,
          "a binary message under binary control classifies otherwise than as a control message");

  // White space around a message changes nothing, while the message with
  // it is still short enough to be a control message at all.
  const std::string padded = " \r\n\t" + std::string(message) + "\n ";
  if (padded.size() <= xterm::kLongestControlMessage) {
    Require(xterm::ClassifyMessage(padded) == action, "white space around the message changes its meaning");
  }

  // The page's own form of the same resize means the same.
  if (isResize) {
    const std::string canonical = "{\"type\":\"resize\",\"cols\":" + std::to_string(decoded.resize.cols) +
                                  ",\"rows\":" + std::to_string(decoded.resize.rows) + "}";
    Require(xterm::ClassifyMessage(canonical) == action, "a resize written back out classifies differently");
  }
  return 0;
}
