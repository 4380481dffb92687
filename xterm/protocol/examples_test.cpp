// The shared examples of every message, which the page's tests read too:
// what the server builds comes out byte for byte as written there, and
// each client message means what the file says.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/src.hpp>  // header-only: nothing else uses the library
#include <fstream>
#include <sstream>
#include <string>

#include "xterm/protocol/control_message.h"
#include "xterm/protocol/server_messages.h"

namespace xterm {
namespace {

namespace json = boost::json;

const json::object& Examples() {
  static const json::value examples = [] {
    std::ifstream file(XTERM_PROTOCOL_EXAMPLES);
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(text.str());
  }();
  return examples.as_object();
}

std::string Text(const json::value& value) { return std::string(value.as_string()); }

bool Flag(const json::object& example, std::string_view name) {
  const json::value* flag = example.if_contains(name);
  return flag && flag->as_bool();
}

ControlAction Meant(const json::object& action) {
  const std::string kind = Text(action.at("kind"));
  using Kind = ControlAction::Kind;
  if (kind == "resize") return {Kind::kResize, action.at("cols").as_int64(), action.at("rows").as_int64()};
  if (kind == "ack") return {.kind = Kind::kAck, .frames = action.at("frames").as_int64()};
  if (kind == "interrupt") return {Kind::kInterrupt};
  if (kind == "nothing") return {Kind::kNothing};
  EXPECT_EQ(kind, "input");
  return {Kind::kInput};
}

TEST(ProtocolExamples, ClientMessagesMeanWhatTheFileSays) {
  const json::array& client = Examples().at("client").as_array();
  ASSERT_GT(client.size(), 0u);
  for (const json::value& entry : client) {
    const json::object& example = entry.as_object();
    const std::string message = Text(example.at("message"));
    const ControlTerms terms{.acks = Flag(example, "flow"), .readonly = Flag(example, "readonly")};
    const ControlAction meant = Meant(example.at("action").as_object());
    EXPECT_EQ(Classify(message, true, false, terms), meant) << Text(example.at("name"));
    // Under binary control the same bytes mean the same in a binary frame,
    // but that what is input there comes to nothing; in a text frame they
    // are input.
    ControlTerms binary = terms;
    binary.binary = true;
    const ControlAction framed =
        meant.kind == ControlAction::Kind::kInput ? ControlAction{ControlAction::Kind::kNothing} : meant;
    EXPECT_EQ(Classify(message, true, true, binary), framed) << Text(example.at("name"));
    EXPECT_EQ(Classify(message, true, false, binary), ClassifyPiece(terms.readonly)) << Text(example.at("name"));
  }
}

// Builds what the server would send for what an example means.
std::string Built(const json::object& means) {
  const std::string type = Text(means.at("type"));
  if (type == "modes") {
    return ModesMessage(Text(means.at("control")) == "binary", Text(means.at("output")) == "binary");
  }
  if (type == "terminal") return TerminalNotice(means.at("readonly").as_bool(), json::serialize(means.at("options")));
  if (type == "exit") {
    if (const json::value* status = means.if_contains("status")) {
      return ExitNotice({.status = static_cast<int>(status->as_int64())});
    }
    const std::string name = Text(means.at("signal"));
    const int signal = name == "SIGTERM" ? SIGTERM : SIGRTMIN + std::stoi(name.substr(name.find('+') + 1));
    return ExitNotice({.signal = signal});
  }
  EXPECT_EQ(type, "session");
  const std::string text = Text(means.at("token"));
  const std::size_t dash = text.find('-');
  const std::string instance = dash == std::string::npos ? "" : text.substr(0, dash);
  const std::string hex = text.substr(dash == std::string::npos ? 0 : dash + 1);
  SessionToken token;
  for (std::size_t i = 0; i < token.bytes.size(); ++i) {
    token.bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return SessionMessage(token, instance, means.at("resumed").as_bool());
}

TEST(ProtocolExamples, ServerMessagesAreBuiltByteForByte) {
  int built = 0;
  for (const json::value& entry : Examples().at("server").as_array()) {
    const json::object& example = entry.as_object();
    if (!example.at("valid").as_bool()) continue;
    EXPECT_EQ(Built(example.at("means").as_object()), Text(example.at("message"))) << Text(example.at("name"));
    ++built;
  }
  EXPECT_GE(built, 5);
}

TEST(ProtocolExamples, CloseCodesAndWordsAreTheServers) {
  const json::object& close = Examples().at("close").as_object();
  EXPECT_EQ(close.at("normal").as_int64(), kCloseNormal);
  EXPECT_EQ(close.at("takenOver").as_int64(), kCloseTakenOver);
  EXPECT_EQ(Text(Examples().at("subprotocol")), kSessionProtocol);
}

}  // namespace
}  // namespace xterm
