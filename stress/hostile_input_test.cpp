// What a hostile or broken client can send: slow and half-finished request
// heads, huge heads, huge and finely fragmented messages, bytes that are
// not UTF-8, every framing violation, and floods of pings.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "stress/sessions.h"

namespace xterm::stress {
namespace {

using namespace std::chrono_literals;

// Ends after its last header line, without the blank line that finishes a head. A caller can
// therefore add more headers, or send the closing "\r\n" later, as the two tests that use it do.
const std::string kUpgradeHead =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Starts `command` reading the terminal with echo off, once it runs.
bool StartReader(const ServerUnderTest& server, Client& session, pid_t shell, const std::string& command) {
  // With echo on, the terminal would send back whatever is typed next, and a search for the
  // command's output could match that instead.
  session.SendText("stty -echo; " + command + "\r");
  // The process is looked up by the first word alone, so "wc -c" is searched for as "wc"; a
  // command without a space is used whole.
  return FindCommand(server, shell, command.substr(0, command.find(' '))) > 0;
}

// Checks one frame's text by itself, decoding each code point: a character cut off at the end
// counts as invalid, and empty text is valid.
bool ValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The number of continuation bytes the lead byte calls for, or -1 for a byte that cannot lead:
    // 0x80 to 0xBF, 0xC0, 0xC1, and 0xF5 upward.
    const int more = c < 0x80 ? 0 : c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
    // For a multi-byte character the last continuation byte, at i + more, must lie inside the
    // text: "\xE2\x82" has more = 2 and size 2, and 0 + 2 >= 2 rejects it. The added (more == 0)
    // keeps a final ASCII byte from failing the same test.
    if (more < 0 || i + more >= text.size() + (more == 0)) return false;
    // The shifted mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
    // three continuation bytes.
    std::uint32_t code = more == 0 ? c : c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = code << 6 | (d & 0x3F);
    }
    // Two-byte overlongs need no test here because 0xC0 and 0xC1 were already refused as leads. F4
    // 90 80 80 gets this far and decodes to 0x110000, which the upper bound rejects.
    const bool overlong = (more == 2 && code < 0x800) || (more == 3 && code < 0x10000);
    if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += more + 1;
  }
  return true;
}

TEST(HostileInput, SlowAndHalfOpenRequestsDoNotBlockOthers) {
  constexpr int kStalled = 300;
  Scene scene;
  ASSERT_TRUE(scene.witness);
  auto& [server, witness, before] = scene;

  // A third send nothing, a third half a request line and headers, a third
  // a whole upgrade head but for its last line break.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<Client>(server.Port()));
    ASSERT_TRUE(stalled.back()->Connected());
    if (i % 3 == 1) stalled.back()->SendRaw("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgr");
    if (i % 3 == 2) stalled.back()->SendRaw(kUpgradeHead);
  }
  // A client's connect can succeed before the server has accepted it, so the test waits until the
  // server's descriptor count has grown by one per stalled connection. Otherwise the checks below
  // might run before the load is in place.
  EXPECT_TRUE(WaitFor([&] { return server.Measure().descriptors >= before.descriptors + kStalled; }, 10s));
  Figure("stalled connections held", kStalled);

  EXPECT_TRUE(Echoes(*witness, 1));
  auto fresh = OpenReadySession(server.Port());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(Echoes(*fresh, 2));
  Client page(server.Port());
  page.SendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(page.ReadHead().starts_with("HTTP/1.1 200 "));
  // One finishes its head at last and gets its shell.
  stalled[2]->SendRaw("\r\n");
  // Index 2 is in the third group (2 % 3 == 2), so the line break just sent is the blank line its
  // upgrade head lacked.
  EXPECT_TRUE(stalled[2]->ReadHead().starts_with("HTTP/1.1 101 "));
  EXPECT_TRUE(WaitPrompt(*stalled[2]));

  EXPECT_TRUE(CloseCleanly(*fresh));
  page.Close();
  // Stages repeat every three connections and endings every two, so each of the three stages is
  // both reset and closed, 50 times each way.
  for (int i = 0; i < kStalled; ++i) {
    if (i % 2) {
      Reset(*stalled[i]);
    } else {
      stalled[i]->Close();
    }
  }
  stalled.clear();
  EXPECT_TRUE(Echoes(*witness, 3));
  ExpectBackToBaseline(server, before, 20 * 1024);
}

TEST(HostileInput, HugeHeadsAreRefusedAndClosed) {
  Scene scene;
  ASSERT_TRUE(scene.witness);
  auto& [server, witness, before] = scene;

  const std::string oneHugeHeader = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  std::string manyHeaders = kUpgradeHead;
  // No single line is long here, but 2000 of them come to about 52 KiB, so it is the total size of
  // the head that is put to the test.
  for (int i = 0; i < 2000; ++i) manyHeaders += "X-Header-" + std::to_string(i) + ": some value\r\n";
  manyHeaders += "\r\n";
  const std::string hugeRequestLine = "GET /" + std::string(256 * 1024, 'p') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int refused = 0;
  for (const std::string& head : {oneHugeHeader, manyHeaders, hugeRequestLine}) {
    Client client(server.Port());
    client.SendRaw(head);
    const std::string reply = client.ReadHead();
    // Either status counts as a refusal, and the connection must then be closed as well.
    const bool ok = reply.starts_with("HTTP/1.1 431 ") || reply.starts_with("HTTP/1.1 400 ");
    EXPECT_TRUE(ok) << reply.substr(0, 40);
    EXPECT_TRUE(client.WaitClosed());
    refused += ok;
  }
  Client garbage(server.Port());
  // The length is given because the bytes contain NULs: without it the string would end after its
  // first four bytes.
  garbage.SendRaw(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http at all\r\n\r\n", 31));
  const std::string reply = garbage.ReadHead();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply.substr(0, 40);
  EXPECT_TRUE(garbage.WaitClosed());
  Figure("hostile request heads refused", refused + reply.starts_with("HTTP/1.1 400 "));

  EXPECT_TRUE(Echoes(*witness, 1));
  ExpectBackToBaseline(server, before, 20 * 1024);
}

// The address sanitizer holds freed memory back for a while, which the
// RSS of a server built with it shows as growth: while one of these lives,
// the servers it starts hold back little, so that their RSS is what they
// keep.
class SmallQuarantine {
 public:
  SmallQuarantine() {
    const char* options = std::getenv("ASAN_OPTIONS");
    if (options) saved_ = options;
    ::setenv("ASAN_OPTIONS", (saved_.value_or("") + ":quarantine_size_mb=1").c_str(), 1);
  }
  SmallQuarantine(const SmallQuarantine&) = delete;
  SmallQuarantine& operator=(const SmallQuarantine&) = delete;
  ~SmallQuarantine() {
    if (saved_) {
      ::setenv("ASAN_OPTIONS", saved_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(HostileInput, HugeAndFragmentedMessagesArriveWhole) {
  const SmallQuarantine quarantine;
  Scene scene;
  ASSERT_TRUE(scene.witness);
  auto& [server, witness, before] = scene;
  auto session = OpenReadySession(server.Port());
  ASSERT_TRUE(session);
  const pid_t shell = ShellPid(*session);

  // 64 MiB in one message; the terminal counts every byte of it.
  std::string line(1023, 'q');
  line += '\n';
  std::string huge;
  huge.reserve(64u << 20);
  while (huge.size() < (64u << 20)) huge += line;
  ASSERT_TRUE(StartReader(server, *session, shell, "wc -c"));
  long peak = 0;
  std::thread sampler([&] {
    for (int i = 0; i < 100 && peak >= 0; ++i, std::this_thread::sleep_for(100ms)) {
      peak = std::max(peak, server.Measure().rssKiB);
    }
  });
  session->SendRaw(Client::Frame(0x82, huge));
  session->SendText("\x04");
  const std::string count = std::to_string(huge.size());
  const std::string counted = session->ReadUntil(count, 60s);
  EXPECT_NE(counted.find(count), std::string::npos);
  sampler.join();
  Figure("huge message bytes", static_cast<long long>(huge.size()));
  Figure("peak server RSS growth KiB during it", peak - before.rssKiB);
  huge = std::string();

  // 5,000 fragments of 20 bytes with a ping after every 100th. The prompt
  // may have come in the same frame as the count.
  if (counted.find("$ ", counted.find(count)) == std::string::npos) {
    ASSERT_TRUE(WaitPrompt(*session));
  }
  ASSERT_TRUE(StartReader(server, *session, shell, "wc -c"));
  const std::string piece = "fragment of a line.\n";
  std::string stream;
  constexpr int kFragments = 5000;
  for (int i = 0; i < kFragments; ++i) {
    const std::uint8_t first = (i == kFragments - 1 ? 0x80 : 0) | (i == 0 ? 0x1 : 0x0);
    stream += Client::Frame(first, piece);
    if (i % 100 == 99) stream += Client::Frame(0x89, "ping " + std::to_string(i));
  }
  session->SendRaw(stream);
  session->SendText("\x04");
  int pongs = 0;
  std::string text;
  const std::string total = std::to_string(kFragments * piece.size());
  while (text.find(total) == std::string::npos) {
    const auto frame = session->ReadFrame(10s);
    if (!frame) break;
    if (frame->opcode == 0xA) pongs += frame->payload.starts_with("ping ");
    if (frame->opcode == 1) text += frame->payload;
  }
  EXPECT_NE(text.find(total), std::string::npos) << text;
  EXPECT_EQ(pongs, kFragments / 100);
  Figure("fragments in one message", kFragments);

  EXPECT_TRUE(Echoes(*session, 1));
  EXPECT_TRUE(Echoes(*witness, 2));
  Reset(*session);
  ExpectBackToBaseline(server, before, 20 * 1024);
}

// One text frame that announces 1 GiB, 256 MiB of which are sent, beside a
// 64 MiB paste: the server holds no more than its buffers, hands the frame
// on as it comes (a read-only client's is dropped as it comes), and the
// paste arrives whole.
TEST(HostileInput, AFrameAnnouncing1GiBHoldsNoMoreThanItsBuffers) {
  for (const bool readonly : {false, true}) {
    SCOPED_TRACE(readonly ? "--readonly" : "typing");
    const SmallQuarantine quarantine;
    Scene scene(0, nullptr, readonly ? std::vector<std::string>{"--readonly"} : std::vector<std::string>{});
    ASSERT_TRUE(scene.witness);
    auto& [server, witness, before] = scene;
    auto flooder = OpenReadySession(server.Port());
    auto paster = OpenReadySession(server.Port());
    ASSERT_TRUE(flooder && paster);
    std::string paste;
    std::thread pasting;
    if (!readonly) {
      ASSERT_TRUE(StartReader(server, *flooder, ShellPid(*flooder), "cat > /dev/null"));
      ASSERT_TRUE(StartReader(server, *paster, ShellPid(*paster), "wc -c"));
      std::string line(1023, 'p');
      line += '\n';
      paste.reserve(64u << 20);
      while (paste.size() < (64u << 20)) paste += line;
      pasting = std::thread([&] {
        paster->SendRaw(Client::Frame(0x81, paste));
        paster->SendText("\x04");
      });
    }

    // A zero mask leaves the payload as it is sent.
    std::string head = {'\x81', '\xff'};
    for (int i = 7; i >= 0; --i) head += static_cast<char>((std::uint64_t{1} << 30) >> (8 * i) & 0xff);
    head.append(4, '\0');
    flooder->SendRaw(head);
    const std::string chunk(1 << 20, 'f');
    long peak = before.rssKiB;
    for (int mib = 0; mib < 256; ++mib) {
      flooder->SendRaw(chunk);
      if (mib % 4 == 0) peak = std::max(peak, server.Measure().rssKiB);
    }
    if (pasting.joinable()) {
      pasting.join();
      const std::string count = std::to_string(paste.size());
      EXPECT_NE(paster->ReadUntil(count, 60s).find(count), std::string::npos);
    }
    peak = std::max(peak, server.Measure().rssKiB);
    EXPECT_LT(peak - before.rssKiB, 8 * 1024) << "server RSS grew from " << before.rssKiB << " KiB";
    Figure(readonly ? "peak server RSS growth KiB, 256 MiB of a 1 GiB frame, read-only"
                    : "peak server RSS growth KiB, 256 MiB of a 1 GiB frame beside a 64 MiB paste",
           peak - before.rssKiB);

    Reset(*flooder);
    Reset(*paster);
    if (!readonly) {
      EXPECT_TRUE(Echoes(*witness, 1));
    }
    ExpectBackToBaseline(server, before, 20 * 1024);
  }
}

TEST(HostileInput, InvalidUtf8IsTypedUnchangedAndOutputStaysUtf8) {
  Scene scene;
  ASSERT_TRUE(scene.witness);
  auto& [server, witness, before] = scene;
  auto session = OpenReadySession(server.Port());
  ASSERT_TRUE(session);
  const pid_t shell = ShellPid(*session);

  // Stray continuation, overlong, surrogate, past U+10FFFF, cut short.
  const std::string bad("\x80\xbf\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xff\xfe\xe2\x82", 15);
  ASSERT_TRUE(StartReader(server, *session, shell, "od -An -tx1"));
  session->SendText(bad + "\n\x04");
  // The 15 bytes and the line break make 16, which od prints as one row, so the dump can be
  // searched for as one string.
  const std::string dump = " 80 bf c0 af ed a0 80 f4 90 80 80 ff fe e2 82 0a";
  const std::string dumped = session->ReadUntil(dump);
  EXPECT_NE(dumped.find(dump), std::string::npos);
  // The prompt may have come in the same frame as the dump.
  if (dumped.find("$ ", dumped.find(dump)) == std::string::npos) {
    ASSERT_TRUE(WaitPrompt(*session));
  }

  // The shell's line editor echoes the same bytes back; every text frame
  // that reaches the client is still UTF-8.
  int frames = 0;
  for (int i = 0; i < 50; ++i) session->SendText(bad);
  // Ctrl-U discards the invalid bytes on the edited line. The echoed command reads "done$((1+1))",
  // so "done2" can come only from running it. The literal is split because the "e" of echo would
  // otherwise be read as part of the hex escape.
  session->SendText("\x15" "echo done$((1+1))\r");
  std::string text;
  while (text.find("done2") == std::string::npos) {
    const auto frame = session->ReadFrame(10s);
    ASSERT_TRUE(frame);
    if (frame->opcode != 1) continue;
    // Frames are checked one by one, not joined, so a character split between two frames fails
    // too.
    EXPECT_TRUE(ValidUtf8(frame->payload)) << "frame " << frames;
    text += frame->payload;
    ++frames;
  }
  Figure("invalid UTF-8 inputs typed", 51);
  EXPECT_TRUE(Echoes(*session, 1));
  EXPECT_TRUE(CloseCleanly(*session));
  EXPECT_TRUE(Echoes(*witness, 2));
  ExpectBackToBaseline(server, before, 20 * 1024);
}

TEST(HostileInput, EveryFramingViolationClosesWith1002) {
  Scene scene;
  ASSERT_TRUE(scene.witness);
  auto& [server, witness, before] = scene;

  // The first byte holds FIN (0x80), the reserved bits and the opcode: 0xC1 is a final text frame
  // with a reserved bit set. Close codes are big-endian, so 0x03ED is 1005. The last entry is
  // built by hand: 0xFF means masked with a 64-bit length, whose leading 0x80 sets the top bit.
  const std::vector<std::pair<const char*, std::string>> violations{
      {"reserved bit", Client::Frame(0xC1, "x")},
      {"unknown data opcode", Client::Frame(0x83, "x")},
      {"unknown control opcode", Client::Frame(0x8B, "x")},
      {"unmasked", Client::Frame(0x81, "x", false)},
      {"long control frame", Client::Frame(0x89, std::string(126, 'p'))},
      {"fragmented control frame", Client::Frame(0x09, "p")},
      {"continuation with no message", Client::Frame(0x80, "x")},
      {"new message inside another", Client::Frame(0x01, "x") + Client::Frame(0x81, "y")},
      {"close code 1005", Client::Frame(0x88, "\x03\xED")},
      {"close code 999", Client::Frame(0x88, "\x03\xE7")},
      {"close code 5000", Client::Frame(0x88, "\x13\x88")},
      {"close with one byte", Client::Frame(0x88, "\x03")},
      {"close reason not UTF-8", Client::Frame(0x88, "\x03\xE8\xff\xfe")},
      {"length with the top bit set", std::string("\x81\xFF\x80\x00\x00\x00\x00\x00\x00\x01\x12\x34\x56\x78", 14)},
  };
  int closed = 0;
  for (const auto& [name, bytes] : violations) {
    auto session = OpenReadySession(server.Port());
    ASSERT_TRUE(session) << name;
    session->SendRaw(bytes);
    std::optional<xterm::testing::ReceivedFrame> frame;
    // Prompt text or other frames may still arrive ahead of the close frame and are skipped; five
    // seconds without a frame end the loop and fail the assertion below.
    while ((frame = session->ReadFrame(5s)) && frame->opcode != 8) {
    }
    ASSERT_TRUE(frame) << name;
    // 0x03EA is 1002, the status code for a protocol error.
    EXPECT_TRUE(frame->payload.starts_with("\x03\xEA")) << name;
    EXPECT_TRUE(session->WaitClosed()) << name;
    closed += frame->payload.starts_with("\x03\xEA");
  }
  Figure("framing violations answered with 1002", closed);
  EXPECT_TRUE(Echoes(*witness, 1));
  ExpectBackToBaseline(server, before, 20 * 1024);
}

TEST(HostileInput, PingFloods) {
  constexpr int kPings = 20000;
  Scene scene;
  ASSERT_TRUE(scene.witness);
  auto& [server, witness, before] = scene;

  // A client that reads: every ping is answered with its own payload, in order.
  auto reader = OpenReadySession(server.Port());
  ASSERT_TRUE(reader);
  std::atomic<int> answered{0};
  // Reads while the main thread is still sending, so that pongs do not pile up unread. A missing
  // or out-of-order pong ends the thread early, which leaves answered short of kPings.
  std::thread pongs([&] {
    while (answered < kPings) {
      const auto frame = reader->ReadFrame(10s);
      if (!frame) return;
      if (frame->opcode != 0xA) continue;
      if (frame->payload != "ping " + std::to_string(answered.load()) + std::string(100, '.')) return;
      ++answered;
    }
  });
  std::string flood;
  // The longest payload, "ping 19999" and 100 dots, is 110 bytes, within the 125 a control frame
  // may carry.
  for (int i = 0; i < kPings; ++i) flood += Client::Frame(0x89, "ping " + std::to_string(i) + std::string(100, '.'));
  reader->SendRaw(flood);
  // The join must come before Echoes, which reads from the same client.
  pongs.join();
  EXPECT_EQ(answered, kPings);
  EXPECT_TRUE(Echoes(*reader, 1));
  Figure("pings answered", answered);

  // A client that never reads: pongs back up, the server drops them, and
  // the client's leaving still ends its session.
  auto deaf = OpenReadySession(server.Port());
  ASSERT_TRUE(deaf);
  // About 4.6 MB, sent for a limited time because a client that does not read may find its own
  // sending blocked. The amount accepted is reported, not checked.
  const std::size_t sent = SendFor(*deaf, flood + flood, 3s);
  Figure("ping bytes sent by a client that never reads", static_cast<long long>(sent));
  EXPECT_TRUE(Echoes(*witness, 2));
  Reset(*deaf);
  EXPECT_TRUE(CloseCleanly(*reader));
  EXPECT_TRUE(Echoes(*witness, 3));
  ExpectBackToBaseline(server, before, 20 * 1024);
}

}  // namespace
}  // namespace xterm::stress
