#include "xterm/access/verifier.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "xterm/access/basic_auth.h"
#include "xterm/base/constant_time.h"

namespace xterm {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kCacheLifetime = 60s;
constexpr std::size_t kCacheLimit = 1024;
constexpr auto kForgetFailuresAfter = 15min;
constexpr std::size_t kFailureLimit = 4096;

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

/// The wait after `failures` failures in a row: 250 ms, doubling up to 8 s.
Clock::duration FailureDelay(int failures) {
  return std::min<Clock::duration>(250ms * (1 << std::min(failures - 1, 6)), 8s);
}

/// The address failures are counted under: an IPv4-mapped address as IPv4,
/// and IPv6 by its /64, which one subscriber usually holds whole.
net::ip::address ClientKey(const net::ip::address& client) {
  if (!client.is_v6()) return client;
  const net::ip::address_v6 v6 = client.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6);
  net::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return net::ip::address_v6(bytes);
}

/// Keeps `map` below `limit` items: drops the `stale` ones, then the one
/// with the smallest `age`.
template <class Map, class Stale, class Age>
void MakeRoom(Map& map, std::size_t limit, Stale stale, Age age) {
  if (map.size() < limit) return;
  std::erase_if(map, [&](const auto& item) { return stale(item.second); });
  if (map.size() < limit) return;
  map.erase(std::min_element(map.begin(), map.end(),
                             [&](const auto& a, const auto& b) { return age(a.second) < age(b.second); }));
}

}  // namespace

struct Verifier::State {
  /// A pair verified lately.
  struct Verified {
    std::string user;
    Clock::time_point expiry;
  };
  /// Failures from one client since its last success.
  struct Failures {
    int count = 0;
    Clock::time_point notBefore;  ///< no answer to this client goes out earlier
    Clock::time_point lastSeen;
  };

  Credentials entries;
  Digest cacheKey;
  std::unordered_map<Digest, Verified, DigestHash> cache;
  std::unordered_map<net::ip::address, Failures> failures;
  /// libxcrypt's scratch space, about 32 KiB, kept here rather than on a frame.
  crypt_data scratch{};

  explicit State(Credentials credentials) : entries(std::move(credentials)) {
    if (RAND_bytes(cacheKey.data(), static_cast<int>(cacheKey.size())) != 1) {
      throw std::runtime_error("no random bytes for the credentials cache key");
    }
  }
  ~State() { OPENSSL_cleanse(cacheKey.data(), cacheKey.size()); }

  Digest CacheKey(const BasicCredentials& pair) const {
    std::string message = pair.user + '\0' + pair.password;
    Digest digest;
    unsigned int size = 0;
    HMAC(EVP_sha256(), cacheKey.data(), static_cast<int>(cacheKey.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &size);
    OPENSSL_cleanse(message.data(), message.size());
    return digest;
  }

  /// The user when the pair is right.
  std::optional<std::string> Verify(const BasicCredentials& pair) {
    const Clock::time_point now = Clock::now();
    const Digest key = CacheKey(pair);
    if (const auto hit = cache.find(key); hit != cache.end()) {
      if (hit->second.expiry > now) return hit->second.user;
      cache.erase(hit);
    }
    if (entries.empty()) return std::nullopt;
    // Every entry is compared, so the time taken tells neither whether nor
    // where the user is in the file.
    const Credential* match = nullptr;
    for (const Credential& entry : entries) {
      const bool same = SameBytes(entry.user, pair.user);
      match = same && match == nullptr ? &entry : match;
    }
    // An unknown user still costs one hash of the first entry's kind and cost.
    const std::string& stored = match != nullptr ? match->hash : entries.front().hash;
    const char* computed = crypt_rn(pair.password.c_str(), stored.c_str(), &scratch, sizeof scratch);
    if (match == nullptr || computed == nullptr || !SameBytes(computed, stored)) return std::nullopt;
    MakeRoom(
        cache, kCacheLimit, [now](const Verified& v) { return v.expiry <= now; },
        [](const Verified& v) { return v.expiry; });
    cache[key] = Verified{match->user, now + kCacheLifetime};
    return match->user;
  }

  /// Whether answers to `client` are held back beyond `most` from now.
  bool HeldBackBeyond(const net::ip::address& client, Clock::duration most) const {
    const auto it = failures.find(client);
    return it != failures.end() && it->second.notBefore > Clock::now() + most;
  }

  /// Counts the outcome for `client`; gives the time its answer may go out.
  Clock::time_point Record(const net::ip::address& client, bool success) {
    const Clock::time_point now = Clock::now();
    auto it = failures.find(client);
    if (it != failures.end() && now - it->second.lastSeen > kForgetFailuresAfter) {
      failures.erase(it);
      it = failures.end();
    }
    // Successes wait too: an answer that came early would tell a right guess
    // from a wrong one before the wait is over.
    const Clock::time_point answerAt = it == failures.end() ? now : std::max(now, it->second.notBefore);
    if (success) {
      if (it != failures.end()) failures.erase(it);
      return answerAt;
    }
    if (it == failures.end()) {
      MakeRoom(
          failures, kFailureLimit, [now](const Failures& f) { return now - f.lastSeen > kForgetFailuresAfter; },
          [](const Failures& f) { return f.lastSeen; });
      it = failures.emplace(client, Failures{}).first;
    }
    Failures& f = it->second;
    ++f.count;
    f.lastSeen = now;
    f.notBefore = answerAt + FailureDelay(f.count);
    return answerAt;
  }
};

Verifier::Verifier(Credentials credentials, Clock::duration mostHeldBack)
    : state_(std::make_unique<State>(std::move(credentials))), mostHeldBack_(mostHeldBack) {}

Verifier::~Verifier() { worker_.join(); }

net::awaitable<Verifier::Verdict> Verifier::Check(std::string authorization, net::ip::address client) {
  // Browsers ask once without credentials before they prompt: no failure.
  if (authorization.empty()) co_return Verdict{};
  struct Outcome {
    Verdict verdict;
    Clock::time_point answerAt;
  };
  const Outcome outcome = co_await net::co_spawn(
      worker_,
      [&]() -> net::awaitable<Outcome> {
        const net::ip::address key = ClientKey(client);
        if (state_->HeldBackBeyond(key, mostHeldBack_)) {
          OPENSSL_cleanse(authorization.data(), authorization.size());
          co_return Outcome{Verdict{.user = std::nullopt, .throttled = true}, Clock::now()};
        }
        std::optional<BasicCredentials> pair = ParseBasicAuthorization(authorization);
        OPENSSL_cleanse(authorization.data(), authorization.size());
        std::optional<std::string> user;
        if (pair) {
          user = state_->Verify(*pair);
          OPENSSL_cleanse(pair->password.data(), pair->password.size());
        }
        const Clock::time_point answerAt = state_->Record(key, user.has_value());
        co_return Outcome{Verdict{.user = std::move(user), .throttled = false}, answerAt};
      },
      net::use_awaitable);
  // The wait runs here, on the caller's executor, so the worker never sleeps.
  if (outcome.answerAt > Clock::now()) {
    net::steady_timer wait(co_await net::this_coro::executor, outcome.answerAt);
    co_await wait.async_wait(net::use_awaitable);
  }
  co_return outcome.verdict;
}

void Verifier::Replace(Credentials credentials) {
  net::post(worker_, [state = state_.get(), credentials = std::move(credentials)]() mutable {
    state->entries = std::move(credentials);
    state->cache.clear();
  });
}

}  // namespace xterm
