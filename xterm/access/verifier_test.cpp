#include "xterm/access/verifier.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "xterm/access/access_test_support.h"
#include "xterm/access/basic_auth.h"

namespace xterm {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// An Authorization value of the Basic scheme for `user:password`.
std::string Basic(const std::string& pair) { return "Basic " + testing::EncodeBase64(pair); }

/// One user per hash kind, "user<i>" with password "pass:<i>", and alice
/// (bcrypt) first, whose kind an unknown user is hashed with.
Credentials Entries(const std::string& alicePassword) {
  Credentials entries{{"alice", testing::MakeHash("$2b$", alicePassword)}};
  for (std::size_t i = 0; i < std::size(testing::kHashPrefixes); ++i) {
    const std::string n = std::to_string(i);
    entries.push_back({"user" + n, testing::MakeHash(std::string(testing::kHashPrefixes[i]), "pass:" + n)});
  }
  return entries;
}

/// How one check ended.
struct Answer {
  std::optional<std::string> user;
  Clock::time_point finished;
  Clock::duration took{};
  bool resumedOnCaller = false;
  bool throttled = false;
  bool busy = false;
  /// How many checks still waited for the workers as this one resumed.
  std::size_t pendingThen = 0;
};

/// Runs `checks` (Authorization value, client address) side by side on one
/// io_context of the test's thread, its own or `io`, which then outlives the
/// checks still running when all are answered.
std::vector<Answer> RunChecks(Verifier& verifier, const std::vector<std::pair<std::string, std::string>>& checks,
                              net::io_context* loop = nullptr) {
  net::io_context own;
  net::io_context& io = loop ? *loop : own;
  std::vector<Answer> answers(checks.size());
  std::size_t done = 0;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    net::co_spawn(
        io,
        [&, i]() -> net::awaitable<void> {
          const Clock::time_point start = Clock::now();
          Answer& answer = answers[i];
          const Verifier::Verdict verdict =
              co_await verifier.Check(checks[i].first, net::ip::make_address(checks[i].second));
          answer.user = verdict.user;
          answer.throttled = verdict.throttled;
          answer.busy = verdict.busy;
          answer.finished = Clock::now();
          answer.took = answer.finished - start;
          answer.resumedOnCaller = io.get_executor().running_in_this_thread();
          answer.pendingThen = verifier.Pending();
          ++done;
        },
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
  }
  const Clock::time_point deadline = Clock::now() + 30s;
  while (done < checks.size() && Clock::now() < deadline) io.run_one_for(1s);
  EXPECT_EQ(done, checks.size());
  return answers;
}

Answer RunCheck(Verifier& verifier, const std::string& authorization, const std::string& client) {
  return RunChecks(verifier, {{authorization, client}}).front();
}

TEST(Verifier, AnswersWhoTheHeaderNames) {
  Verifier verifier(Entries("open:sesame"));
  struct Case {
    std::string name;
    std::string authorization;
    std::optional<std::string> user;
  };
  std::vector<Case> cases = {
      {"none", "", std::nullopt},
      {"wrong password", Basic("alice:open"), std::nullopt},
      {"unknown user", Basic("mallory:open:sesame"), std::nullopt},
      {"user differs in case", Basic("Alice:open:sesame"), std::nullopt},
      {"malformed Base64", "Basic YWxpY2U6b3Blbj*=", std::nullopt},
      {"another scheme", "Bearer " + Basic("alice:open:sesame").substr(6), std::nullopt},
      {"right", Basic("alice:open:sesame"), "alice"},
      {"right again, from the cache", Basic("alice:open:sesame"), "alice"},
      {"wrong after a cached right one", Basic("alice:open:sesame!"), std::nullopt},
      {"another user's password", Basic("user0:open:sesame"), std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(testing::kHashPrefixes); ++i) {
    const std::string n = std::to_string(i);
    const std::string kind(testing::kHashPrefixes[i]);
    cases.push_back({kind + " right", Basic("user" + n + ":pass:" + n), "user" + n});
    cases.push_back({kind + " wrong", Basic("user" + n + ":pass:" + n + "x"), std::nullopt});
  }
  // Each from its own address, so no answer is held back by an earlier failure.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Answer answer = RunCheck(verifier, cases[i].authorization, "10.0.0." + std::to_string(i + 1));
    EXPECT_EQ(answer.user, cases[i].user);
    EXPECT_TRUE(answer.resumedOnCaller);
  }
}

TEST(Verifier, ReplaceDropsOldEntriesAndVerifiedPairs) {
  Verifier verifier(Entries("old"));
  EXPECT_EQ(RunCheck(verifier, Basic("alice:old"), "10.0.1.1").user, "alice");
  verifier.Replace({{"bob", testing::MakeHash("$6$", "new")}});
  EXPECT_EQ(RunCheck(verifier, Basic("alice:old"), "10.0.1.2").user, std::nullopt);
  EXPECT_EQ(RunCheck(verifier, Basic("bob:new"), "10.0.1.3").user, "bob");
}

TEST(Verifier, HoldsBackAnswersToAnAddressAfterItsFailures) {
  Verifier verifier(Entries("right"));
  const std::string wrong = Basic("alice:wrong");
  const std::string a = "192.0.2.1", d = "192.0.2.4";
  RunCheck(verifier, wrong, d);
  RunChecks(verifier, {{wrong, a}, {wrong, "2001:db8:0:1::1"}});

  // Even a right answer waits, or its speed would give it away; other
  // addresses, and IPv6 from another /64, are answered meanwhile.
  const auto second = RunChecks(
      verifier,
      {{Basic("alice:right"), a}, {"Basic bad", "192.0.2.2"}, {wrong, "2001:db8:0:1::2"}, {wrong, "2001:db8:0:2::1"}});
  EXPECT_EQ(second[0].user, "alice");
  EXPECT_GE(second[0].took, 200ms);
  EXPECT_GE(second[2].took, 200ms);
  EXPECT_LT(second[1].finished, second[0].finished);
  EXPECT_LT(second[3].finished, second[0].finished);

  // d's wait is over: its second failure is answered now and holds back its
  // next answer 500 ms. The right answer cleared a, so its failure here (in
  // IPv4-mapped form) is its first and holds back the next one 250 ms only.
  RunChecks(verifier, {{wrong, d}, {wrong, "::ffff:" + a}});
  const auto fourth = RunChecks(verifier, {{wrong, a}, {wrong, d}, {wrong, "2001:db8:0:1::3"}});
  EXPECT_GE(fourth[0].took, 200ms);
  EXPECT_LT(fourth[0].finished, fourth[1].finished);
  // The /64's third failure: its wait doubled to 500 ms.
  EXPECT_GE(fourth[2].took, 400ms);
}


TEST(Verifier, RefusesUncheckedOnceAnswersAreHeldBackTooLong) {
  // Answers to one address may be held back by 600 ms at most: the first
  // failure holds the next answer back 250 ms, which then holds the one after
  // it to 750 ms, beyond the bound.
  Verifier verifier(Entries("right"), {.throttle = {.mostHeldBack = 600ms}});
  const std::string wrong = Basic("alice:wrong");
  const auto burst = RunChecks(verifier, {{wrong, "192.0.2.9"},
                                          {wrong, "192.0.2.9"},
                                          {Basic("alice:right"), "192.0.2.9"},
                                          {wrong, "192.0.2.10"}});
  EXPECT_FALSE(burst[0].throttled);
  EXPECT_FALSE(burst[1].throttled);
  EXPECT_GE(burst[1].took, 200ms);
  // Refused without a look at the pair, even the right one, and at once.
  EXPECT_TRUE(burst[2].throttled);
  EXPECT_EQ(burst[2].user, std::nullopt);
  EXPECT_LT(burst[2].finished, burst[1].finished);
  EXPECT_FALSE(burst[3].throttled);
}

TEST(Verifier, AdmitsAVerifiedPairWhileStrangersFailFromItsAddress) {
  // Two checks at most wait for the worker; an address may have three
  // failures outstanding, none forgiven during the test. Hashes at bob's
  // cost, which unknown users pay too, keep the worker busy while the
  // checks that come at once arrive.
  Verifier verifier({{"alice", testing::MakeHash("$2b$", "right", 4)}, {"bob", testing::MakeHash("$2b$", "right", 11)}},
                    {.throttle = {.mostHeldBack = 600ms, .addressBurst = 3, .addressForgives = 1h}, .mostPending = 2});
  const std::string proxy = "127.0.0.1", right = Basic("alice:right");
  EXPECT_EQ(RunCheck(verifier, right, proxy).user, "alice");

  // Strangers' wrong guesses fill the worker's queue, and the next one finds
  // it busy; alice's verified pair is answered meanwhile, from the cache.
  const auto flood = RunChecks(verifier, {{Basic("mallory:x"), proxy},
                                          {Basic("bob:guess"), proxy},
                                          {Basic("alice:guess"), proxy},
                                          {right, proxy}});
  EXPECT_EQ(flood[0].user, std::nullopt);
  EXPECT_EQ(flood[1].user, std::nullopt);
  EXPECT_TRUE(flood[2].busy);
  EXPECT_EQ(flood[3].user, "alice");
  EXPECT_FALSE(flood[3].busy || flood[3].throttled);
  EXPECT_LT(flood[3].finished, flood[0].finished);

  // The address's third failure reaches its bound: then every pair that is
  // not verified yet is refused unchecked, a right one too; alice's is not.
  EXPECT_FALSE(RunCheck(verifier, Basic("carol:x"), proxy).throttled);
  const auto bounded = RunChecks(verifier, {{Basic("dave:x"), proxy}, {Basic("bob:right"), proxy}, {right, proxy}});
  EXPECT_TRUE(bounded[0].throttled);
  EXPECT_TRUE(bounded[1].throttled);
  EXPECT_EQ(bounded[1].user, std::nullopt);
  EXPECT_EQ(bounded[2].user, "alice");
  EXPECT_EQ(RunCheck(verifier, Basic("bob:right"), "127.0.0.2").user, "bob");
}

TEST(Verifier, AnswersEachCheckAsSoonAsItIsDecided) {
  // Eight checks at a costly hash, the right one first, each from an
  // address of its own: its answer does not wait for the seven behind it.
  Verifier verifier({{"alice", testing::MakeHash("$2b$", "right", 12)}});
  std::vector<std::pair<std::string, std::string>> checks{{Basic("alice:right"), "10.0.3.1"}};
  for (int i = 2; i <= 8; ++i) checks.push_back({Basic("alice:wrong" + std::to_string(i)), "10.0.3." + std::to_string(i)});
  const auto answers = RunChecks(verifier, checks);
  EXPECT_EQ(answers[0].user, "alice");
  EXPECT_GE(answers[0].pendingThen, 4U);
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_LT(answers[0].finished, answers[i].finished) << i;
}

TEST(Verifier, RefusesAnAddressItsFifthPendingCheck) {
  // Checks slow enough that all of them are pending at once.
  Verifier verifier(
      [](const std::string&, const std::string&, const net::ip::address&) -> std::optional<std::string> {
        std::this_thread::sleep_for(50ms);
        return std::nullopt;
      },
      {.throttle = {}, .workers = 4});
  std::vector<std::pair<std::string, std::string>> checks;
  for (const std::string address : {"192.0.2.50", "2001:db8:0:5::"}) {
    for (int i = 0; i < 6; ++i) {
      // Each another user, an IPv6 address each of the same /64.
      checks.push_back({Basic("user" + std::to_string(i) + ":x"), address + (address.size() > 12 ? std::to_string(i + 1) : "")});
    }
  }
  checks.push_back({Basic("user0:x"), "2001:db8:0:6::1"});
  const auto answers = RunChecks(verifier, checks);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(checks[i].second);
    EXPECT_EQ(answers[i].throttled, i % 6 >= 4 && i < 12);
    EXPECT_FALSE(answers[i].busy);
  }
}

TEST(Verifier, RunsSeveralPasswordChecksAtOnceAndAnswersASlowOneBusy) {
  std::atomic<int> running = 0, most = 0;
  std::atomic<bool> slowEnded = false;
  Verifier verifier(
      [&](const std::string& user, const std::string&, const net::ip::address&) -> std::optional<std::string> {
        most = std::max(most.load(), ++running);
        std::this_thread::sleep_for(user == "slow" ? 1500ms : 300ms);
        --running;
        if (user == "slow") slowEnded = true;
        return user;
      },
      {.throttle = {}, .mostWait = 800ms, .workers = 4});
  net::io_context io;
  const auto answers = RunChecks(verifier,
                                 {{Basic("slow:x"), "10.0.4.1"},
                                  {Basic("a:x"), "10.0.4.2"},
                                  {Basic("b:x"), "10.0.4.3"},
                                  {Basic("c:x"), "10.0.4.4"}},
                                 &io);
  EXPECT_GE(most.load(), 2);
  // The slow one is answered busy, once, while its check still runs.
  EXPECT_TRUE(answers[0].busy);
  EXPECT_EQ(answers[0].user, std::nullopt);
  EXPECT_FALSE(slowEnded.load());
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_TRUE(answers[i].user) << i;
  verifier.Stop();
  EXPECT_TRUE(slowEnded.load());
}

TEST(Verifier, HoldsAFailedPasswordCheckToTheTimeOfRightOnes) {
  // Right passwords take 400 ms, wrong ones nothing: a failure is answered
  // no earlier than the successes' median, first this floor.
  Verifier verifier(
      [](const std::string& user, const std::string& password,
         const net::ip::address&) -> std::optional<std::string> {
        if (password != "right") return std::nullopt;
        std::this_thread::sleep_for(400ms);
        return user;
      },
      {.throttle = {}, .workers = 5, .firstFailureFloor = 150ms});
  EXPECT_GE(RunCheck(verifier, Basic("nobody:x"), "10.0.5.1").took, 150ms);
  std::vector<std::pair<std::string, std::string>> rights;
  for (int i = 0; i < 5; ++i) rights.push_back({Basic("user" + std::to_string(i) + ":right"), "10.0.5." + std::to_string(i + 10)});
  RunChecks(verifier, rights);
  EXPECT_GE(RunCheck(verifier, Basic("nobody:x"), "10.0.5.2").took, 390ms);
}

TEST(Verifier, FailsAnOverLongPairUnchecked) {
  std::vector<std::string> checked;
  Verifier verifier([&](const std::string& user, const std::string&,
                        const net::ip::address&) -> std::optional<std::string> {
    checked.push_back(user);
    return user;
  }, {.throttle = {}, .firstFailureFloor = 0s});
  const std::string longest(kMostUserBytes, 'u');
  struct Case {
    std::string name;
    std::string user, password;
    bool checks;
  };
  const Case cases[] = {
      {"longest user and password", longest, std::string(kMostPasswordBytes, 'p'), true},
      {"a user too long", longest + "u", "p", false},
      {"a password too long", "u", std::string(kMostPasswordBytes + 1, 'p'), false},
      {"both, as a request would be", std::string(4100, 'u'), std::string(4100, 'p'), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    checked.clear();
    const std::string address = "10.0.6." + std::to_string(i + 1);
    const Answer answer = RunCheck(verifier, Basic(cases[i].user + ":" + cases[i].password), address);
    EXPECT_EQ(answer.user.has_value(), cases[i].checks);
    EXPECT_EQ(checked.size(), cases[i].checks ? 1U : 0U);
    // A failure as any other: the pair's next answer is held back.
    if (!cases[i].checks) {
      EXPECT_GE(RunCheck(verifier, Basic(cases[i].user + ":x"), address).took, 200ms);
    }
  }
}

TEST(Verifier, StopDropsTheQueuedChecksAndHandsNothingToADeadLoop) {
  // Hashes slow enough that the queue is still long when Stop comes.
  Verifier verifier({{"alice", testing::MakeHash("$2b$", "right", 10)}});
  constexpr int kChecks = 20;
  int answered = 0;
  {
    net::io_context io;
    for (int i = 0; i < kChecks; ++i) {
      net::co_spawn(
          io,
          [&, i]() -> net::awaitable<void> {
            co_await verifier.Check(Basic("alice:wrong"), net::ip::make_address_v4(0x0A000001 + i));
            ++answered;
          },
          net::detached);
    }
    io.poll();
    verifier.Stop();
    // The check the worker was hashing comes back; the others never will.
    io.poll();
    // The loop goes before the verifier: nothing may reach it any more.
  }
  EXPECT_LT(answered, kChecks / 2);
}

}  // namespace
}  // namespace xterm
