#include "xterm/privileged/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>

#include "xterm/base/file_contents.h"
#include "xterm/privileged/helper_messages.h"
#include "xterm/privileged/packet_socket.h"

namespace xterm {
namespace {

using namespace std::chrono_literals;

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
  /// The helper's answer on `socket` to `packet`, as it came.
  std::optional<std::string> RawAnswer(int socket, const std::string& packet) {
    EXPECT_TRUE(SendPacket(socket, packet));
    pollfd ready{socket, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 10'000), 1) << "no answer in 10 s";
    auto reply = ReceivePacket(socket, kMostHelperPacket);
    if (!reply) return std::nullopt;
    return std::move(reply->bytes);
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
  // An unknown type, a field cut short, and one longer than any packet
  // (the socket cuts it).
  for (const std::string& packet : {std::string("\x07", 1), std::string("\x02\x00\x05h", 4),
                                    EncodeRequest(Authenticate{"root", std::string(4100, 'a'), ""})}) {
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
    settings_.serviceUser = "nobody";
    HelperTest::SetUp();
  }
  void TearDown() override {
    HelperTest::TearDown();
    for (const char* name : {"/key.pem", "/audit.log", "/missing", "/new", "/through-the-link"}) {
      ::unlink((directory_ + name).c_str());
    }
    ::rmdir(directory_.c_str());
  }

  /// Puts a file of `owner` holding `bytes` in place of `path`, as a new
  /// file renamed over it.
  void Replace(const std::string& path, const std::string& bytes, uid_t owner = 0) {
    const std::string made = directory_ + "/new";
    const UniqueFd file(::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.Valid());
    ASSERT_EQ(::write(file.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::fchown(file.Get(), owner, 0), 0);
    ASSERT_EQ(::rename(made.c_str(), path.c_str()), 0);
  }
  /// The helper's errors for the files, and what it gave of the key.
  std::pair<Opened, std::string> Files() {
    auto [reply, fds] = AskFor(EncodeRequest(OpenFiles{}));
    EXPECT_TRUE(reply && std::holds_alternative<Opened>(*reply));
    if (!reply || !std::holds_alternative<Opened>(*reply)) return {};
    const Opened opened = std::get<Opened>(*reply);
    const bool keyGiven = opened.errors[kTlsCertificateFile] == 0 && opened.errors[kTlsKeyFile] == 0;
    return {opened, keyGiven && fds.size() > 1 ? ReadOpenFile(fds[1].Get()).bytes : ""};
  }
  void HangUp() { ASSERT_EQ(::kill(helper_.pid, SIGHUP), 0); }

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

TEST_F(HelperFilesTest, OpensAReplacedFileAgainOnlyOnItsOwnHangup) {
  EXPECT_EQ(Files().second, "secret key");
  Replace(settings_.files[kTlsKeyFile], "renewed key");
  // Asking, however often, is no reload.
  for (int look = 0; look < 2; ++look) EXPECT_EQ(Files().second, "secret key");
  HangUp();
  EXPECT_EQ(Files().second, "renewed key");
  EXPECT_EQ(Files().first.errors[kTlsKeyFile], 0);
}

TEST_F(HelperFilesTest, RefusesAtAHangupAFileItCannotTrustAndWritesNothingThroughIt) {
  const std::string through = directory_ + "/through-the-link";
  struct Case {
    const char* what;
    std::function<void()> plant;
    HelperFile which;
    int error;
  };
  const Case cases[] = {
      {"a symbolic link in place of the audit log",
       [&] {
         ::unlink(settings_.files[kAuditLogFile].c_str());
         ASSERT_EQ(::symlink(through.c_str(), settings_.files[kAuditLogFile].c_str()), 0);
       },
       kAuditLogFile, ELOOP},
      {"another file, not root's", [&] { Replace(settings_.files[kTlsKeyFile], "planted key", 65534); }, kTlsKeyFile,
       EPERM},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(settings_.files[kCredentialsFile].c_str(), 0600), 0); }, kCredentialsFile,
       EPERM},
      // Last: every file in it is refused from here on.
      {"a directory the --user may write to",
       [&] {
         Replace(settings_.files[kTlsKeyFile], "root's key");
         ASSERT_EQ(::chown(directory_.c_str(), 65534, 0), 0);
       },
       kTlsKeyFile, EPERM},
  };
  for (const Case& c : cases) {
    c.plant();
    HangUp();
    const auto [opened, key] = Files();
    EXPECT_EQ(opened.errors[c.which], c.error) << c.what;
    EXPECT_NE(key, "planted key") << c.what;
    struct stat made {};
    EXPECT_NE(::lstat(through.c_str(), &made), 0) << c.what << ": a file made through the link";
  }
}

/// A helper for the logins of a throwaway account made for the test, which
/// needs root for it.
class HelperLoginTest : public HelperTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || std::system("command -v useradd > /dev/null && command -v chpasswd > /dev/null") != 0) {
      GTEST_SKIP() << "needs root, useradd and chpasswd to make an account";
    }
    std::mt19937 random(std::random_device{}());
    user_ = "xtsth";
    for (int i = 0; i < 6; ++i) user_ += static_cast<char>('a' + random() % 26);
    ASSERT_EQ(std::system(("useradd -M -s /bin/sh " + user_).c_str()), 0);
    made_ = true;
    ASSERT_EQ(std::system(("echo " + user_ + ":pw-" + user_ + " | chpasswd").c_str()), 0);
    settings_.serviceUser = "nobody";
    settings_.maxSessionsPerUser = 2;
    HelperTest::SetUp();
  }
  void TearDown() override {
    HelperTest::TearDown();
    if (made_) {
      EXPECT_EQ(std::system(("userdel -f " + user_ + " 2>/dev/null").c_str()), 0);
    }
  }
  /// The reply to a login with the account's password.
  std::optional<HelperReply> LogIn() {
    return Ask(EncodeRequest(Authenticate{user_, "pw-" + user_, "127.0.0.1"})).first;
  }

  std::string user_;
  bool made_ = false;
};

TEST_F(HelperLoginTest, StartsAtMostMaxSessionsPerUserForOneAccount) {
  const auto proved = LogIn();
  ASSERT_TRUE(proved && std::holds_alternative<Proved>(*proved));
  const StartSession start{std::get<Proved>(*proved).login, ""};
  std::vector<std::vector<UniqueFd>> held;
  for (int i = 0; i < 2; ++i) {
    auto [reply, fds] = AskFor(EncodeRequest(start));
    ASSERT_TRUE(reply && std::holds_alternative<Started>(*reply)) << i;
    ASSERT_EQ(fds.size(), 2U);
    held.push_back(std::move(fds));
  }
  const auto [refused, none] = Ask(EncodeRequest(start));
  ASSERT_TRUE(refused && std::holds_alternative<Refused>(*refused));
  EXPECT_EQ(none, 0U);
  // The first session's pty closed, its shell hangs up; once its monitor
  // has ended there is room again.
  held[0][0].Reset();
  pollfd ended{held[0][1].Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 10'000), 1) << "the session did not end";
  const auto [again, fds] = Ask(EncodeRequest(start));
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<Started>(*again));
}

TEST_F(HelperLoginTest, RefusesALoginAsTheNetworkProcesssOwnAccount) {
  helper_.socket.Reset();
  int status;
  ::waitpid(helper_.pid, &status, 0);
  settings_.serviceUser = user_;
  auto started = StartHelper(settings_);
  ASSERT_TRUE(started);
  helper_ = std::move(*started);
  const auto reply = LogIn();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<Refused>(*reply));
}

/// A throwaway account whose password the test knows, a group it is not
/// in, and a PAM service of the test's own, with pam_unix alone. Needs
/// root; skipped otherwise.
class HelperAccountTest : public HelperTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account";
    std::mt19937 random{std::random_device{}()};
    tag_ = "xth";
    for (int i = 0; i < 6; ++i) tag_ += static_cast<char>('a' + random() % 26);
    user_ = tag_ + "u";
    ASSERT_EQ(std::system(("groupadd " + tag_ + "g && useradd -M -s /bin/false " + user_ + " && echo " + user_ +
                           ":pw-right | chpasswd")
                              .c_str()),
              0);
    std::ofstream(kPamDirectory + tag_) << "auth required pam_unix.so\naccount required pam_unix.so\n";
    settings_.sessions.pam.service = tag_;
    if (groupOnly_) settings_.sessions.pam.group = tag_ + "g";
    settings_.checks.failureFloor = 100ms;
    HelperTest::SetUp();
  }
  void TearDown() override {
    HelperTest::TearDown();
    if (tag_.empty()) return;
    std::system(("userdel -f " + user_ + " 2>/dev/null; groupdel " + tag_ + "g 2>/dev/null").c_str());
    ::unlink((kPamDirectory + tag_).c_str());
  }
  /// Starts the helper again, with these limits.
  void Restart(const CheckLimits& limits) {
    HelperTest::TearDown();
    settings_.checks = limits;
    HelperTest::SetUp();
  }
  std::string Check(const std::string& user, const std::string& password, std::size_t socket = 0) {
    return RawAnswer(helper_.checkSockets.at(socket).Get(), EncodeRequest(Authenticate{user, password, "127.0.0.1"}))
        .value_or("no answer");
  }
  static bool Proves(const std::string& answer) {
    const auto reply = ParseReply({reinterpret_cast<const unsigned char*>(answer.data()), answer.size()});
    return reply && std::holds_alternative<Proved>(*reply);
  }

  static constexpr const char* kPamDirectory = "/etc/pam.d/";
  std::string tag_, user_;
  /// Whether only the members of the group may log in.
  bool groupOnly_ = false;
};

/// The same helper, for members of the group only.
class HelperGroupTest : public HelperAccountTest {
 protected:
  HelperGroupTest() { groupOnly_ = true; }
};

TEST_F(HelperAccountTest, ProvesARightPasswordAndRunsChecksSideBySide) {
  ASSERT_TRUE(Proves(Check(user_, "pw-right")));
  // A failed check takes its floor; another check, and any other request,
  // is answered meanwhile.
  Restart({.failureFloor = 3s});
  const int slow = helper_.checkSockets[0].Get();
  ASSERT_TRUE(SendPacket(slow, EncodeRequest(Authenticate{user_, "pw-wrong", ""})));
  EXPECT_TRUE(Proves(Check(user_, "pw-right", 1)));
  const auto [other, fds] = Ask(EncodeRequest(StartSession{"x", ""}));
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<Refused>(*other));
  pollfd waiting{slow, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the failure came before its floor";
  ASSERT_EQ(::poll(&waiting, 1, 10'000), 1);
  const auto reply = ReceivePacket(slow, kMostHelperPacket);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(Proves(reply->bytes));
}

TEST_F(HelperGroupTest, GivesOneReasonForEveryRefusedCheck) {
  // The right password of an account outside the group is refused in the
  // same bytes as a wrong one: the network process learns nothing more.
  const std::string wrong = Check(user_, "pw-wrong");
  const auto reply = ParseReply({reinterpret_cast<const unsigned char*>(wrong.data()), wrong.size()});
  ASSERT_TRUE(reply && std::holds_alternative<Refused>(*reply)) << wrong;
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {user_, "pw-right"}, {"xthnosuchuser", "pw"}, {user_, ""}, {"root", "pw-right"}}) {
    EXPECT_EQ(Check(user, password), wrong) << user << ":" << password;
  }
}

TEST_F(HelperAccountTest, RefusesChecksBeyondItsOwnBudget) {
  struct Case {
    std::string name;
    CheckLimits limits;
    std::string failing;  ///< the user of the failures
  };
  const Case cases[] = {
      {"one user's", {.failureFloor = 10ms, .userBurst = 3, .userForgives = 1h, .allBurst = 100}, user_},
      {"every user's", {.failureFloor = 10ms, .userBurst = 100, .allBurst = 3, .allForgives = 1h}, "xthsomeoneelse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart(c.limits);
    // A success gives back what it was charged.
    ASSERT_TRUE(Proves(Check(user_, "pw-right")));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Proves(Check(c.failing, "pw-wrong")));
    // The budget spent, even the right password is refused, as a wrong one.
    EXPECT_EQ(Check(user_, "pw-right"), Check(c.failing, "pw-wrong"));
    EXPECT_FALSE(Proves(Check(user_, "pw-right", 3)));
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
