#include "xterm/access/verifier.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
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

  std::mutex mutex;
  std::unordered_map<Digest, Verified, DigestHash> cache;
  LoginThrottle throttle;
  std::size_t pending = 0;
  /// Counts reloads: only entries of the latest may fill the cache.
  std::uint64_t generation = 0;

  explicit Ledger(const VerifierLimits& limits) : mostPending(limits.mostPending), throttle(limits.throttle) {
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
  std::optional<Verdict> Before(const std::optional<Digest>& key) {
    const Clock::time_point now = Clock::now();
    const std::scoped_lock lock(mutex);
    if (const auto hit = key ? cache.find(*key) : cache.end(); hit != cache.end()) {
      if (hit->second.expiry > now) return Verdict{.user = hit->second.user};
      cache.erase(hit);
    }
    if (pending >= mostPending) return Verdict{.user = std::nullopt, .throttled = false, .busy = true};
    ++pending;
    return std::nullopt;
  }

  /// On the worker, as a pending check comes up: whether earlier failures
  /// refuse it; then it is done.
  bool Throttled(const net::ip::address& client, const std::string& user) {
    const std::scoped_lock lock(mutex);
    if (throttle.Allow(client, user, Clock::now())) return false;
    --pending;
    return true;
  }

  /// On the worker: counts the outcome of a pending check, verified with
  /// the entries of reload `loaded`, which is then done; gives the time its
  /// answer may go out.
  Clock::time_point After(const std::optional<Digest>& key, const net::ip::address& client, const std::string& user,
                          const std::optional<std::string>& verified, std::uint64_t loaded) {
    const Clock::time_point now = Clock::now();
    const std::scoped_lock lock(mutex);
    --pending;
    if (verified && loaded == generation) {
      MakeRoom(
          cache, kCacheLimit, [now](const Verified& v) { return v.expiry <= now; },
          [](const Verified& v) { return v.expiry; });
      cache[*key] = Verified{*verified, now + kCacheLifetime};
    }
    return throttle.Record(client, user, verified.has_value(), now);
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
    : hasher_(std::make_unique<Hasher>()), ledger_(std::make_unique<Ledger>(limits)), worker_(1) {
  Replace(std::move(credentials));
}

Verifier::Verifier(PasswordCheck check, VerifierLimits limits)
    : hasher_(std::make_unique<Hasher>()), ledger_(std::make_unique<Ledger>(limits)), worker_(1) {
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
  const std::string user = pair ? pair->user : std::string();
  const std::optional<Digest> key = pair ? std::optional(ledger_->KeyOf(*pair)) : std::nullopt;
  // A pair verified lately needs neither the throttle nor the worker.
  if (std::optional<Verdict> now = ledger_->Before(key)) {
    if (pair) OPENSSL_cleanse(pair->password.data(), pair->password.size());
    co_return *now;
  }
  struct Outcome {
    Verdict verdict;
    Clock::time_point answerAt;
  };
  const Outcome outcome = co_await net::co_spawn(
      *worker_,
      [&]() -> net::awaitable<Outcome> {
        // Checked here rather than on the loop, so that the failures of
        // every check answered before this one count.
        if (ledger_->Throttled(client, user)) {
          co_return Outcome{Verdict{.user = std::nullopt, .throttled = true}, Clock::now()};
        }
        std::optional<std::string> verified;
        if (pair) verified = hasher_->Verify(*pair, client);
        const Clock::time_point answerAt = ledger_->After(key, client, user, verified, hasher_->generation);
        co_return Outcome{Verdict{.user = std::move(verified)}, answerAt};
      },
      net::use_awaitable);
  if (pair) OPENSSL_cleanse(pair->password.data(), pair->password.size());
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
