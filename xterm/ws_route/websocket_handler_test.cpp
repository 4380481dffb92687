#include "xterm/ws_route/websocket_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "xterm/session/flow_control.h"
#include "xterm/ws_route/test_server.h"
#include "xterm/websocket/frame.h"
#include "xterm/websocket/test_client.h"

namespace xterm {
namespace {

using namespace std::chrono_literals;
using testing::TestClient;

// Processes started by this test process (the in-process server's shells),
// alive or not yet reaped.
std::vector<pid_t> Children() {
  std::vector<pid_t> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) pids.push_back(pid);
  }
  return pids;
}

bool WaitNoChildren(std::chrono::milliseconds limit = testing::kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!Children().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return Children().empty();
}

// The command name of a process, or "" once it is gone.
std::string Command(pid_t pid) {
  std::string name;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
  return name;
}

// Waits until a process named `name` runs below this test process: a
// command typed into a shell runs only once the shell is ready for it, which
// on a loaded machine can take seconds.
bool WaitForDescendant(const std::string& name, std::chrono::milliseconds limit = testing::kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<pid_t> pending = Children();
    while (!pending.empty()) {
      const pid_t pid = pending.back();
      pending.pop_back();
      if (Command(pid) == name) return true;
      // Shells and their commands fork from their one thread.
      std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
      for (pid_t child; in >> child;) pending.push_back(child);
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::uint16_t CloseCode(const testing::ReceivedFrame& frame) {
  return frame.payload.size() < 2 ? 0
                                  : static_cast<std::uint16_t>(static_cast<std::uint8_t>(frame.payload[0]) << 8 |
                                                               static_cast<std::uint8_t>(frame.payload[1]));
}

// Reads frames until the output shows "done", acknowledging each one as
// the page does, and hands each to `seen`; false when "done" never came.
template <typename Seen>
bool ReadAcknowledgingUntilDone(TestClient& client, Seen seen) {
  std::string tail;
  const auto end = std::chrono::steady_clock::now() + 2 * testing::kPatience;
  while (tail.find("done") == std::string::npos && std::chrono::steady_clock::now() < end) {
    auto frame = client.ReadFrame();
    if (!frame) break;
    seen(*frame);
    tail = tail.substr(tail.size() - std::min<std::size_t>(tail.size(), 3)) + frame->payload;
    client.SendText(R"({"type":"ack","frames":1})");
  }
  return tail.find("done") != std::string::npos;
}

class Session : public ::testing::Test {
 protected:
  // A client with a shell that has printed its first prompt.
  std::unique_ptr<TestClient> Connect(const std::string& target = "/ws") {
    auto client = std::make_unique<TestClient>(server_.Port());
    EXPECT_EQ(client->Handshake("", "GET", target).substr(0, 12), "HTTP/1.1 101");
    client->SendText("echo rea''dy\n");
    EXPECT_NE(client->ReadUntil("ready").find("ready"), std::string::npos);
    return client;
  }

  // Two event loops, so sessions land on different threads as in the server.
  testing::TestServer server_{{}, 2};
};

TEST_F(Session, UpgradeReplyIsExactlyFourLines) {
  TestClient client(server_.Port());
  EXPECT_EQ(client.Handshake(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST_F(Session, FailedHandshakeStartsNoShell) {
  TestClient client(server_.Port());
  client.SendRaw("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string head = client.ReadHead();
  EXPECT_EQ(head.substr(0, 24), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(head.find("Sec-Websocket-Version: 13\r\n"), std::string::npos);
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(Children().empty());
}

TEST_F(Session, BytesBeforeTheReplyCloseTheConnection) {
  TestClient client(server_.Port());
  client.SendRaw(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
      TestClient::Frame(0x81, "early"));
  EXPECT_EQ(client.ReadHead(), "");
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(Session, RelaysInputAndOutputThroughARealShell) {
  auto client = Connect();
  client->SendText("echo hel''lo\n");
  EXPECT_NE(client->ReadUntil("hello").find("hello"), std::string::npos);
}

TEST_F(Session, FramingViolationsAreAnsweredWith1002) {
  const std::string cases[] = {
      TestClient::Frame(0xC1, "x"),                                   // reserved bit
      TestClient::Frame(0x83, "x"),                                   // unknown opcode
      TestClient::Frame(0x81, "x", false),                            // unmasked
      TestClient::Frame(0x89, std::string(126, 'p')),                 // long ping
      TestClient::Frame(0x09, "p"),                                   // fragmented ping
      TestClient::Frame(0x80, "x"),                                   // stray continuation
      TestClient::Frame(0x01, "a") + TestClient::Frame(0x81, "b"),    // new message while one is open
      TestClient::Frame(0x88, std::string("\x03\xED", 2)),            // close code 1005
      TestClient::Frame(0x88, std::string("\x13\x88", 2)),            // close code 5000
      TestClient::Frame(0x88, std::string("\x03\xE8\xFF", 3)),        // reason not UTF-8
      TestClient::Frame(0x88, std::string("\x03", 1)),                // one-byte close
  };
  for (const auto& bad : cases) {
    auto client = Connect();
    client->SendRaw(bad);
    std::optional<testing::ReceivedFrame> frame;
    do frame = client->ReadFrame();
    while (frame && frame->opcode == 1);
    ASSERT_TRUE(frame) << ::testing::PrintToString(bad);
    EXPECT_EQ(frame->opcode, 8);
    EXPECT_EQ(CloseCode(*frame), 1002);
    EXPECT_GT(frame->payload.size(), 2u);
    EXPECT_TRUE(client->WaitClosed());
  }
  EXPECT_TRUE(WaitNoChildren());
}

TEST_F(Session, PingIsAnsweredWithTheSamePayload) {
  auto client = Connect();
  client->SendRaw(TestClient::Frame(0x89, "are you there"));
  std::optional<testing::ReceivedFrame> frame;
  do frame = client->ReadFrame();
  while (frame && frame->opcode == 1);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 0xA);
  EXPECT_EQ(frame->payload, "are you there");
}

TEST_F(Session, CloseIsEchoedThenShellIsReaped) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x03\xE8", 2), std::string("\x03\xE8", 2)},
      {std::string("\x0F\xA0" "bye", 5), std::string("\x0F\xA0", 2)},
      {"", ""},
  };
  for (const auto& [sent, echoed] : cases) {
    auto client = Connect();
    client->SendText("/bin/sleep 1000\n");
    ASSERT_TRUE(WaitForDescendant("sleep"));
    client->SendRaw(TestClient::Frame(0x88, sent));
    std::optional<testing::ReceivedFrame> frame;
    do frame = client->ReadFrame();
    while (frame && frame->opcode == 1);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 8);
    EXPECT_EQ(frame->payload, echoed);
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(WaitNoChildren());
  }
}

TEST_F(Session, FragmentedAndBinaryMessagesAreInput) {
  auto client = Connect();
  client->SendRaw(TestClient::Frame(0x01, "echo fr") + TestClient::Frame(0x89, "mid") +
                  TestClient::Frame(0x00, "ag''") + TestClient::Frame(0x80, "ment-ok\n"));
  EXPECT_NE(client->ReadUntil("fragment-ok").find("fragment-ok"), std::string::npos);
  client->SendRaw(TestClient::Frame(0x82, "echo bin''ary-ok\n"));
  EXPECT_NE(client->ReadUntil("binary-ok").find("binary-ok"), std::string::npos);
}

TEST_F(Session, AControlMessageSplitOverFragmentsActsAndALongOneIsInput) {
  auto client = Connect();
  client->SendRaw(TestClient::Frame(0x01, R"({"type":"res)") + TestClient::Frame(0x89, "mid") +
                  TestClient::Frame(0x00, R"(ize","cols":77,)") + TestClient::Frame(0x80, R"("rows":21})"));
  client->SendText("stty size\n");
  EXPECT_NE(client->ReadUntil("21 77").find("21 77"), std::string::npos);

  // Longer than any control message: every byte reaches the terminal, and
  // the size stays. Without canonical mode no line limit cuts it.
  const std::string resize = R"({"type":"resize","cols":50,"rows":10)";
  const std::string looksLikeOne = resize + std::string(5 * 1024 - resize.size() - 1, ' ') + "}";
  const std::string count = std::to_string(looksLikeOne.size());
  client->SendText("stty -echo -icanon; head -c " + count + " | wc -c; stty icanon; stty size; echo si''zed\n");
  ASSERT_TRUE(WaitForDescendant("head"));
  client->SendRaw(TestClient::Frame(0x01, looksLikeOne.substr(0, 3000)) +
                  TestClient::Frame(0x80, looksLikeOne.substr(3000)));
  const std::string text = client->ReadUntil("sized");
  EXPECT_NE(text.find(count), std::string::npos) << text;
  EXPECT_NE(text.find("21 77"), std::string::npos) << text;
}

TEST_F(Session, OutputArrivesInTextFramesOfAtMost1024Bytes) {
  auto client = Connect();
  client->SendText("stty -echo; head -c 3000 /dev/zero | tr '\\0' '\\101'; echo; echo do''ne\n");
  std::size_t frames = 0, as = 0;
  std::string text;
  // What came, one line a frame, for the message of any failure.
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + 2 * testing::kPatience;
  while (text.find("done") == std::string::npos && std::chrono::steady_clock::now() < end) {
    auto frame = client->ReadFrame();
    if (!frame) break;
    seen += "opcode " + std::to_string(frame->opcode) + (frame->fin ? " fin" : "") + (frame->masked ? " masked" : "") +
            ", " + std::to_string(frame->payload.size()) + " bytes: " +
            ::testing::PrintToString(frame->payload.substr(0, 60)) + "\n";
    EXPECT_EQ(frame->opcode, 1);
    EXPECT_TRUE(frame->fin);
    EXPECT_FALSE(frame->masked);
    EXPECT_GE(frame->payload.size(), 1u);
    EXPECT_LE(frame->payload.size(), 1024u);
    as += static_cast<std::size_t>(std::count(frame->payload.begin(), frame->payload.end(), 'A'));
    if (frame->payload.find('A') != std::string::npos) ++frames;
    text += frame->payload;
  }
  EXPECT_NE(text.find("done"), std::string::npos) << seen;
  EXPECT_EQ(as, 3000u) << seen;
  EXPECT_GE(frames, 3u) << seen;
}

TEST_F(Session, OutputStaysValidUtf8AcrossReads) {
  auto client = Connect();
  // 1023 bytes then a 3-byte character in one write: the first read of 1024
  // bytes ends inside the character. A byte that is never UTF-8 follows.
  client->SendText(
      "stty -echo; x=$(head -c 1023 /dev/zero | tr '\\0' x); printf \"%s\\344\\270\\255\\377%s\\n\" \"$x\" do''ne\n");
  std::string text;
  while (text.find("done") == std::string::npos) {
    auto frame = client->ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(IsValidUtf8({reinterpret_cast<const std::uint8_t*>(frame->payload.data()), frame->payload.size()}));
    text += frame->payload;
  }
  EXPECT_NE(text.find(std::string(1023, 'x') + "\u4E2D\uFFFDdone"), std::string::npos);
}

TEST_F(Session, ControlMessagesResizeAndInterrupt) {
  auto client = Connect();
  client->SendText(R"({"type":"resize","cols":100,"rows":30})");
  client->SendText(R"({"type":"resize","cols":0,"rows":30})");
  client->SendText("stty size\n");
  EXPECT_NE(client->ReadUntil("30 100").find("30 100"), std::string::npos);
  client->SendText(R"({"TYPE":"resize","COLS":90,"ROWS":20})");
  client->SendText("stty size\n");
  EXPECT_NE(client->ReadUntil("20 90").find("20 90"), std::string::npos);

  // The echo only runs once the sleep in front of it is interrupted.
  client->SendText("/bin/sleep 1000\n");
  ASSERT_TRUE(WaitForDescendant("sleep"));
  client->SendText(R"({"type":"signal","data":"SIGTERM"})");
  client->SendText("echo after-sl''eep\n");
  EXPECT_NE(client->ReadUntil("after-sleep").find("after-sleep"), std::string::npos);
}

// A client that asks for both binary modes sends its control messages in
// binary frames, so that any text it sends is typed, and gets the
// terminal's bytes as they came in binary frames.
TEST_F(Session, BinaryModesTellControlByItsFrameAndSendOutputAsItsBytes) {
  constexpr std::uint8_t kBinary = 2;
  auto client = std::make_unique<TestClient>(server_.Port());
  EXPECT_EQ(client->Handshake("", "GET", "/ws?control=binary&output=binary").substr(0, 12), "HTTP/1.1 101");
  // The server says first which modes it took, in a text frame.
  const auto modes = client->ReadFrame();
  ASSERT_TRUE(modes);
  EXPECT_EQ(modes->opcode, 1);
  EXPECT_EQ(modes->payload, R"({"type":"modes","control":"binary","output":"binary"})");
  client->SendText("echo rea''dy\n");
  EXPECT_NE(client->ReadUntil("ready", 2 * testing::kPatience, kBinary).find("ready"), std::string::npos);

  client->SendRaw(TestClient::Frame(0x82, R"({"type":"resize","cols":100,"rows":30})"));
  client->SendText("stty size\n");
  EXPECT_NE(client->ReadUntil("30 100", 2 * testing::kPatience, kBinary).find("30 100"), std::string::npos);

  // A resize in a text frame is typing; typing in a binary frame is nothing.
  const std::string resize = R"({"type":"resize","cols":50,"rows":10})";
  client->SendText("stty -echo; cat\n");
  ASSERT_TRUE(WaitForDescendant("cat"));
  client->SendText(resize);
  client->SendRaw(TestClient::Frame(0x82, "dropped"));
  client->SendText("\nend-of-input\n");
  const std::string typed = client->ReadUntil("end-of-input", 2 * testing::kPatience, kBinary);
  EXPECT_NE(typed.find(resize), std::string::npos) << typed;
  EXPECT_EQ(typed.find("dropped"), std::string::npos) << typed;

  // An interrupt in a binary frame acts; the echo runs once the sleep is
  // gone. Bytes that are not UTF-8 arrive as they are.
  client->SendText("\x04");  // ends cat
  client->SendText("/bin/sleep 1000\n");
  ASSERT_TRUE(WaitForDescendant("sleep"));
  client->SendRaw(TestClient::Frame(0x82, R"({"type":"signal","data":"SIGINT"})"));
  client->SendText("printf 'caf\\303\\251 \\377 do''ne\\n'; stty size\n");
  const std::string output = client->ReadUntil("30 100", 2 * testing::kPatience, kBinary);
  EXPECT_NE(output.find("caf\xC3\xA9 \xFF done"), std::string::npos) << output;
}

// A program that has the terminal in raw mode (ssh, a tmux client, an
// editor) gets Ctrl+C as the key it is, not as a signal to its group.
TEST_F(Session, AnInterruptInRawModeIsTheInterruptKey) {
  auto client = Connect();
  client->SendText("stty raw -echo; od -An -tx1 -N1; stty sane; echo after-''od\n");
  ASSERT_TRUE(WaitForDescendant("od"));
  client->SendText(R"({"type":"signal","data":"SIGINT"})");
  const std::string output = client->ReadUntil("after-od");
  EXPECT_NE(output.find(" 03"), std::string::npos) << output;
  EXPECT_NE(output.find("after-od"), std::string::npos) << "od was killed, not handed the key";
}

TEST_F(Session, AckMessagesAreInputUnlessTheClientAskedForFlowControl) {
  const std::string ack = R"({"type":"ack","frames":5})";
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    auto client = Connect(asked ? "/ws?flow=1" : "/ws");
    // Without the terminal's echo only cat shows what reached the shell.
    client->SendText("stty -echo; cat\n");
    ASSERT_TRUE(WaitForDescendant("cat"));
    client->SendText(ack);
    client->SendText("\nend-of-input\n");
    const std::string text = client->ReadUntil("end-of-input");
    EXPECT_NE(text.find("end-of-input"), std::string::npos);
    EXPECT_EQ(text.find(ack) != std::string::npos, !asked) << text;
  }
}

// Counts the output frames that arrive until `wanted` have come or nothing
// comes for `quiet`.
std::size_t CountFrames(TestClient& client, std::size_t wanted, std::chrono::milliseconds quiet) {
  std::size_t frames = 0;
  const auto end = std::chrono::steady_clock::now() + 2 * testing::kPatience;
  while (frames < wanted && std::chrono::steady_clock::now() < end) {
    const auto frame = client.ReadFrame(quiet);
    if (!frame) break;
    if (frame->opcode == 1) ++frames;
  }
  return frames;
}

TEST_F(Session, FlowControlStopsAFloodAtTheWindowUntilAcknowledged) {
  constexpr std::size_t kWindow = OutputWindow::kFrames;
  TestClient client(server_.Port());
  ASSERT_EQ(client.Handshake("", "GET", "/ws?a=b&flow=1").substr(0, 12), "HTTP/1.1 101");
  client.SendText("yes\n");
  // Every frame since the session began counts, the prompt's too.
  EXPECT_EQ(CountFrames(client, kWindow, testing::kPatience), kWindow);
  EXPECT_EQ(CountFrames(client, 1, 300ms), 0u) << "more than a window went out unacknowledged";
  ASSERT_TRUE(WaitForDescendant("yes"));

  client.SendText(R"({"type":"ack","frames":100})");
  EXPECT_EQ(CountFrames(client, 100, testing::kPatience), 100u);
  EXPECT_EQ(CountFrames(client, 1, 300ms), 0u);

  // A client held back by its window still ends its session by leaving.
  client.Close();
  EXPECT_TRUE(WaitNoChildren());
}

// Under a flood only a client that asked gets messages over 1024 bytes;
// with flow control too, acknowledging as it reads, as the page does, the
// larger messages go on through the window until the end.
TEST_F(Session, LargeMessagesOnlyForAClientThatAsked) {
  for (const std::string target : {"/ws?flow=1", "/ws?flow=1&large=1"}) {
    SCOPED_TRACE(target);
    const bool asked = target.ends_with("large=1");
    auto client = Connect(target);
    client->SendText("stty -echo; head -c 2000000 /dev/zero | tr '\\0' '\\101'; echo; echo do''ne\n");
    std::size_t largest = 0, as = 0;
    EXPECT_TRUE(ReadAcknowledgingUntilDone(*client, [&](const testing::ReceivedFrame& frame) {
      ASSERT_EQ(frame.opcode, 1);
      ASSERT_TRUE(frame.fin);
      largest = std::max(largest, frame.payload.size());
      as += static_cast<std::size_t>(std::count(frame.payload.begin(), frame.payload.end(), 'A'));
    }));
    EXPECT_EQ(as, 2000000u);
    if (asked) {
      EXPECT_GT(largest, kMaxFramePayload);
      EXPECT_LE(largest, kMaxLargeFramePayload);
    } else {
      EXPECT_LE(largest, kMaxFramePayload);
    }
  }
}

// A program that writes line by line leaves one small piece per line on the
// terminal; the pump joins what the terminal holds into one message instead
// of sending a message per piece, which would cost a browser far more.
TEST_F(Session, LinesWrittenOneByOneGoOutJoined) {
  constexpr std::size_t kLines = 200000;
  auto client = Connect("/ws?flow=1&large=1");
  client->SendText("stty -echo; seq 1 200000; echo do''ne\n");
  std::size_t messages = 0, newlines = 0;
  ASSERT_TRUE(ReadAcknowledgingUntilDone(*client, [&](const testing::ReceivedFrame& frame) {
    ++messages;
    newlines += static_cast<std::size_t>(std::count(frame.payload.begin(), frame.payload.end(), '\n'));
  }));
  EXPECT_GE(newlines, kLines);
  EXPECT_LT(messages, kLines / 100) << "about one message per read of a line or two";
}

TEST_F(Session, ClientLeavingHangsUpTheForegroundCommand) {
  auto client = Connect();
  client->SendText("/bin/sleep 1000\n");
  ASSERT_TRUE(WaitForDescendant("sleep"));
  client->Close();
  EXPECT_TRUE(WaitNoChildren());
}

}  // namespace
}  // namespace xterm
