#include "xterm/privileged/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "xterm/base/file_contents.h"
#include "xterm/privileged/helper_messages.h"
#include "xterm/privileged/packet_socket.h"

namespace xterm {
namespace {

/// A helper of its own, spoken to directly as the network process would.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = StartHelper(settings_);
    ASSERT_TRUE(started);
    helper_ = std::move(*started);
  }
  void TearDown() override {
    helper_.socket.Reset();
    if (helper_.pid > 0) {
      int status;
      ::waitpid(helper_.pid, &status, 0);
    }
  }

  /// The helper's answer to `packet`, with what came attached.
  std::pair<std::optional<HelperReply>, std::vector<UniqueFd>> AskFor(const std::string& packet) {
    EXPECT_TRUE(SendPacket(helper_.socket.Get(), packet));
    pollfd ready{helper_.socket.Get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 10'000), 1) << "no answer in 10 s";
    auto reply = ReceivePacket(helper_.socket.Get(), kMostHelperPacket);
    if (!reply) return {std::nullopt, std::vector<UniqueFd>{}};
    return {ParseReply({reinterpret_cast<const unsigned char*>(reply->bytes.data()), reply->bytes.size()}),
            std::move(reply->fds)};
  }
  /// The same with only the count of what came attached.
  std::pair<std::optional<HelperReply>, std::size_t> Ask(const std::string& packet) {
    auto [reply, fds] = AskFor(packet);
    return {std::move(reply), fds.size()};
  }

  HelperSettings settings_;
  HelperProcess helper_;
};

TEST_F(HelperTest, StartsNoSessionForALoginItDidNotProve) {
  // A user name alone, a handle made up, an empty one, and the handle of a
  // login whose password was wrong are all no login.
  const auto [failed, none] = Ask(EncodeRequest(Authenticate{"root", "not the password", "127.0.0.1"}));
  ASSERT_TRUE(failed);
  ASSERT_TRUE(std::holds_alternative<Refused>(*failed));
  for (const char* login : {"root", "00112233445566778899aabbccddeeff", "", "nobody"}) {
    const auto [reply, fds] = Ask(EncodeRequest(StartSession{login, ""}));
    ASSERT_TRUE(reply) << login;
    ASSERT_TRUE(std::holds_alternative<Refused>(*reply)) << login;
    EXPECT_EQ(std::get<Refused>(*reply).reason, "no such login");
    EXPECT_EQ(fds, 0U) << login;
  }
}

TEST_F(HelperTest, StartsNoShellWithoutAShellUser) {
  const auto [reply, fds] = Ask(EncodeRequest(StartShell{""}));
  ASSERT_TRUE(reply);
  ASSERT_TRUE(std::holds_alternative<Refused>(*reply));
  EXPECT_EQ(std::get<Refused>(*reply).reason, "no shell user");
  EXPECT_EQ(fds, 0U);
}

TEST_F(HelperTest, RefusesMalformedRequestsAndGoesOn) {
  for (const std::string& packet : {std::string("\x07", 1), std::string("\x02\x00\x05h", 4)}) {
    const auto [reply, fds] = Ask(packet);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(std::holds_alternative<Refused>(*reply));
    EXPECT_EQ(std::get<Refused>(*reply).reason, "malformed request");
  }
  // Still serving.
  const auto [reply, fds] = Ask(EncodeRequest(StartSession{"x", ""}));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<Refused>(*reply));
}

/// A helper started with files to open: one only root may read, one
/// missing, none for the client CAs, and an audit log not made yet.
class HelperFilesTest : public HelperTest {
 protected:
  void SetUp() override {
    char made[] = "/tmp/helper-files-XXXXXX";
    ASSERT_TRUE(::mkdtemp(made));
    directory_ = made;
    const std::string key = directory_ + "/key.pem";
    const UniqueFd file(::open(key.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400));
    ASSERT_TRUE(file.Valid());
    ASSERT_EQ(::write(file.Get(), "secret key", 10), 10);
    settings_.files[kTlsCertificateFile] = key;
    settings_.files[kTlsKeyFile] = key;
    settings_.files[kCredentialsFile] = directory_ + "/missing";
    settings_.files[kAuditLogFile] = directory_ + "/audit.log";
    HelperTest::SetUp();
  }
  void TearDown() override {
    HelperTest::TearDown();
    for (const char* name : {"/key.pem", "/audit.log"}) ::unlink((directory_ + name).c_str());
    ::rmdir(directory_.c_str());
  }
  std::string directory_;
};

TEST_F(HelperFilesTest, OpensTheFilesItWasStartedWithAndNoOthers) {
  for (int look = 0; look < 2; ++look) {
    auto [reply, fds] = AskFor(EncodeRequest(OpenFiles{}));
    ASSERT_TRUE(reply);
    ASSERT_TRUE(std::holds_alternative<Opened>(*reply));
    const auto& errors = std::get<Opened>(*reply).errors;
    EXPECT_EQ(errors[kTlsCertificateFile], 0);
    EXPECT_EQ(errors[kTlsKeyFile], 0);
    EXPECT_EQ(errors[kTlsClientCaFile], Opened::kNotNamed);
    EXPECT_EQ(errors[kCredentialsFile], ENOENT);
    EXPECT_EQ(errors[kAuditLogFile], 0);
    ASSERT_EQ(fds.size(), 3U);
    EXPECT_EQ(ReadOpenFile(fds[0].Get()).bytes, "secret key");
    EXPECT_EQ(ReadOpenFile(fds[1].Get()).bytes, "secret key");
    // The audit log: made 0600, and open for appending only.
    struct stat made {};
    ASSERT_EQ(::fstat(fds[2].Get(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0600U);
    EXPECT_EQ(::fcntl(fds[2].Get(), F_GETFL) & (O_ACCMODE | O_APPEND), O_WRONLY | O_APPEND);
  }
}

TEST_F(HelperTest, EndsWhenTheNetworkProcessDoes) {
  helper_.socket.Reset();
  pollfd ended{helper_.pidfd.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 10'000), 1) << "the helper outlived its socket";
  int status = -1;
  ASSERT_EQ(::waitpid(helper_.pid, &status, 0), helper_.pid);
  helper_.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace xterm
