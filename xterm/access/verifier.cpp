#include "xterm/access/verifier.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "xterm/access/basic_auth.h"
#include "xterm/access/make_room.h"
#include "xterm/base/constant_time.h"

namespace xterm {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kCacheLifetime = 60s;
constexpr std::size_t kCacheLimit = 1024;
/// How many successful checks the floor of a failure's answer follows.
constexpr std::size_t kSuccessesTimed = 9;

/// HMAC-SHA256 of a user and password under the process's cache key.
using Digest = std::array<unsigned char, 32>;

/// A digest under a secret key is already uniform: its first bytes serve as
/// the bucket hash.
struct DigestHash {
  std::size_t operator()(const Digest& digest) const {
    std::size_t h;
    std::memcpy(&h, digest.data(), sizeof h);
    return h;
  }
};

/// Runs `work` on `worker` and hands its result to the caller's executor as
/// soon as it is done, without waiting for the worker to be free; or hands
/// it `late` once `most` has passed, whichever comes first. The work then
/// goes on, and its result is dropped.
template <typename Result, typename Work, typename CompletionToken>
auto RunOnWorker(net::thread_pool& worker, Work work, Result late, Clock::duration most, CompletionToken&& token) {
  return net::async_initiate<CompletionToken, void(Result)>(
      [&worker](auto handler, Work work, Result late, Clock::duration most) {
        using Handler = decltype(handler);
        using Executor = net::associated_executor_t<Handler>;
        const Executor loop = net::get_associated_executor(handler);
        /// The caller's handler, which the first answer takes; touched on
        /// the caller's executor only.
        struct Race {
          std::optional<Handler> handler;
          net::steady_timer timer;
          Race(Handler h, const Executor& executor, Clock::duration after)
              : handler(std::move(h)), timer(executor, after) {}
          void Answer(Result result) {
            if (!handler) return;
            timer.cancel();
            Handler taken = std::move(*handler);
            handler.reset();
            std::move(taken)(std::move(result));
          }
        };
        auto race = std::make_shared<Race>(std::move(handler), loop, most);
        race->timer.async_wait([race, late = std::move(late)](boost::system::error_code ec) mutable {
          if (!ec) race->Answer(std::move(late));
        });
        net::post(worker, [race = std::move(race), work = std::move(work), loop]() mutable {
          Result result = work();
          net::post(loop, [race = std::move(race), result = std::move(result)]() mutable {
            race->Answer(std::move(result));
          });
        });
      },
      token, std::move(work), std::move(late), most);
}

}  // namespace

struct Verifier::Hasher {
  /// When set, what checks every pair in place of the entries.
  PasswordCheck check;
  Credentials entries;
  /// Which reload the entries came with.
  std::uint64_t generation = 0;
  /// What an unknown user is hashed with: the costliest entry's hash.
  std::string decoy;
  /// libxcrypt's scratch space, about 32 KiB, kept here rather than on a frame.
  crypt_data scratch{};

  void Load(Credentials credentials, std::uint64_t loaded) {
    entries = std::move(credentials);
    generation = loaded;
    decoy = entries.empty() ? std::string() : CostliestEntry(entries).hash;
  }

  /// The user when the pair is right.
  std::optional<std::string> Verify(const BasicCredentials& pair, const net::ip::address& client) {
    if (!WithinBounds(pair)) return std::nullopt;
    if (check) return check(pair.user, pair.password, client);
    if (entries.empty()) return std::nullopt;
    // Every entry is compared, so the time taken tells neither whether nor
    // where the user is in the file.
    const Credential* match = nullptr;
    for (const Credential& entry : entries) {
      const bool same = SameBytes(entry.user, pair.user);
      match = same && match == nullptr ? &entry : match;
    }
    // An unknown user costs as much as the costliest known one.
    const std::string& stored = match != nullptr ? match->hash : decoy;
    const char* computed = crypt_rn(pair.password.c_str(), stored.c_str(), &scratch, sizeof scratch);
    if (match == nullptr || computed == nullptr || !SameBytes(computed, stored)) return std::nullopt;
    return match->user;
  }
};

struct Verifier::Ledger {
  /// A pair verified lately.
  struct Verified {
    std::string user;
    Clock::time_point expiry;
  };

  /// Read-only after construction, so read without the mutex.
  Digest cacheKey;
  std::size_t mostPending;
  std::size_t mostPendingPerAddress;

  std::mutex mutex;
  std::unordered_map<Digest, Verified, DigestHash> cache;
  LoginThrottle throttle;
  std::size_t pending = 0;
  /// The pending checks of each address, as the throttle's pairs count it.
  std::unordered_map<net::ip::address, std::size_t> pendingFrom;
  /// Counts reloads: only entries of the latest may fill the cache.
  std::uint64_t generation = 0;
  /// How long the latest successful checks took, oldest overwritten first.
  std::array<Clock::duration, kSuccessesTimed> successTimes;
  std::size_t nextSuccess = 0;

  explicit Ledger(const VerifierLimits& limits)
      : mostPending(limits.mostPending), mostPendingPerAddress(limits.mostPendingPerAddress), throttle(limits.throttle) {
    successTimes.fill(limits.firstFailureFloor);
    if (RAND_bytes(cacheKey.data(), static_cast<int>(cacheKey.size())) != 1) {
      throw std::runtime_error("no random bytes for the credentials cache key");
    }
  }
  ~Ledger() { OPENSSL_cleanse(cacheKey.data(), cacheKey.size()); }

  Digest KeyOf(const BasicCredentials& pair) const {
    std::string message = pair.user + '\0' + pair.password;
    Digest digest;
    unsigned int size = 0;
    HMAC(EVP_sha256(), cacheKey.data(), static_cast<int>(cacheKey.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &size);
    OPENSSL_cleanse(message.data(), message.size());
    return digest;
  }

  /// The answer to give at once, on the caller's loop: a pair verified
  /// lately, or a refusal while too many checks wait for the worker. None
  /// when the check goes on to the worker; it is then pending.
  std::optional<Verdict> Before(const std::optional<Digest>& key, const net::ip::address& client) {
    const Clock::time_point now = Clock::now();
    const std::scoped_lock lock(mutex);
    if (const auto hit = key ? cache.find(*key) : cache.end(); hit != cache.end()) {
      if (hit->second.expiry > now) return Verdict{.user = hit->second.user};
      cache.erase(hit);
    }
    if (pending >= mostPending) return Verdict{.user = std::nullopt, .throttled = false, .busy = true};
    // One address may not fill the queue for everyone else.
    std::size_t& mine = pendingFrom[LoginThrottle::PairAddress(client)];
    if (mine >= mostPendingPerAddress) return Verdict{.user = std::nullopt, .throttled = true, .busy = false};
    ++mine;
    ++pending;
    return std::nullopt;
  }

  /// Under the mutex: a pending check of `client` is done.
  void Done(const net::ip::address& client) {
    --pending;
    const auto mine = pendingFrom.find(LoginThrottle::PairAddress(client));
    if (--mine->second == 0) pendingFrom.erase(mine);
  }

  /// On a worker, as a pending check comes up: whether earlier failures
  /// refuse it; then it is done.
  bool Throttled(const net::ip::address& client, const std::string& user) {
    const std::scoped_lock lock(mutex);
    if (throttle.Allow(client, user, Clock::now())) return false;
    Done(client);
    return true;
  }

  /// The least time after its start that a failed check is answered: the
  /// median of the latest successes, which only a right password adds to.
  Clock::duration FailureFloor() const {
    std::array<Clock::duration, kSuccessesTimed> sorted = successTimes;
    std::nth_element(sorted.begin(), sorted.begin() + kSuccessesTimed / 2, sorted.end());
    return sorted[kSuccessesTimed / 2];
  }

  /// On a worker: counts the outcome of a pending check that began at
  /// `began`, verified with the entries of reload `loaded`, which is then
  /// done; gives the time its answer may go out. With `floored`, a success
  /// is timed and a failure waits for the floor.
  Clock::time_point After(const std::optional<Digest>& key, const net::ip::address& client, const std::string& user,
                          const std::optional<std::string>& verified, std::uint64_t loaded, Clock::time_point began,
                          bool floored) {
    const Clock::time_point now = Clock::now();
    const std::scoped_lock lock(mutex);
    Done(client);
    Clock::time_point floor = now;
    if (floored && verified) {
      successTimes[nextSuccess] = now - began;
      nextSuccess = (nextSuccess + 1) % kSuccessesTimed;
    } else if (floored) {
      floor = began + FailureFloor();
    }
    if (verified && loaded == generation) {
      MakeRoom(
          cache, kCacheLimit, [now](const Verified& v) { return v.expiry <= now; },
          [](const Verified& v) { return v.expiry; });
      cache[*key] = Verified{*verified, now + kCacheLifetime};
    }
    return std::max(floor, throttle.Record(client, user, verified.has_value(), now));
  }

  /// As the entries are replaced: forgets the pairs verified with the old
  /// ones; gives the new reload's count.
  std::uint64_t Forget() {
    const std::scoped_lock lock(mutex);
    cache.clear();
    return ++generation;
  }
};

Verifier::Verifier(Credentials credentials, VerifierLimits limits)
    : hasher_(std::make_unique<Hasher>()), ledger_(std::make_unique<Ledger>(limits)), mostWait_(limits.mostWait),
      worker_(1) {
  Replace(std::move(credentials));
}

Verifier::Verifier(PasswordCheck check, VerifierLimits limits)
    : hasher_(std::make_unique<Hasher>()), ledger_(std::make_unique<Ledger>(limits)), mostWait_(limits.mostWait),
      worker_(std::max<std::size_t>(1, limits.workers)) {
  hasher_->check = std::move(check);
}

Verifier::~Verifier() { Stop(); }

void Verifier::Stop() {
  if (!worker_) return;
  worker_->stop();
  worker_->join();
  // The checks still queued go now, while their loops are alive to take
  // their frames back.
  worker_.reset();
}

net::awaitable<Verifier::Verdict> Verifier::Check(std::string authorization, net::ip::address client) {
  // Browsers ask once without credentials before they prompt: no failure.
  if (authorization.empty()) co_return Verdict{};
  std::optional<BasicCredentials> pair = ParseBasicAuthorization(authorization);
  OPENSSL_cleanse(authorization.data(), authorization.size());
  // A header that names nobody fails as a user without a name.
  std::string user = pair ? pair->user : std::string();
  const std::optional<Digest> key = pair ? std::optional(ledger_->KeyOf(*pair)) : std::nullopt;
  // A pair verified lately needs neither the throttle nor the worker.
  if (std::optional<Verdict> now = ledger_->Before(key, client)) {
    if (pair) OPENSSL_cleanse(pair->password.data(), pair->password.size());
    co_return *now;
  }
  // The work owns what it uses: a check answered late outlives this frame.
  auto check = [this, pair = std::move(pair), key, client, user = std::move(user)]() mutable -> Outcome {
    // Checked here rather than on the loop, so that the failures of
    // every check answered before this one count.
    if (ledger_->Throttled(client, user)) return Outcome{Verdict{.user = std::nullopt, .throttled = true}, {}};
    const Clock::time_point began = Clock::now();
    std::optional<std::string> verified;
    if (pair) verified = hasher_->Verify(*pair, client);
    if (pair) OPENSSL_cleanse(pair->password.data(), pair->password.size());
    const Clock::time_point answerAt =
        ledger_->After(key, client, user, verified, hasher_->generation, began, hasher_->check != nullptr);
    return Outcome{Verdict{.user = std::move(verified)}, answerAt};
  };
  const Outcome outcome = co_await RunOnWorker(*worker_, std::move(check),
                                               Outcome{Verdict{.user = std::nullopt, .busy = true}, {}}, mostWait_,
                                               net::use_awaitable);
  // The wait runs here, on the caller's executor, so the worker never sleeps.
  if (outcome.answerAt > Clock::now()) {
    net::steady_timer wait(co_await net::this_coro::executor, outcome.answerAt);
    co_await wait.async_wait(net::use_awaitable);
  }
  co_return outcome.verdict;
}

std::size_t Verifier::Pending() const {
  const std::scoped_lock lock(ledger_->mutex);
  return ledger_->pending;
}

void Verifier::Replace(Credentials credentials) {
  if (!worker_ || hasher_->check) return;
  // The old pairs go at once; a check the worker hashes with the old
  // entries meanwhile does not bring them back.
  const std::uint64_t loaded = ledger_->Forget();
  net::post(*worker_, [hasher = hasher_.get(), loaded, credentials = std::move(credentials)]() mutable {
    hasher->Load(std::move(credentials), loaded);
  });
}

}  // namespace xterm
