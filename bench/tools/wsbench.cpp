// Benchmark client: measures one web terminal server over its WebSocket and
// prints one JSON object of figures on stdout.
//
//   wsbench MODE --port P [--proto ours|ours-binary|terminado|raw] [--path /ws]
//           [--pid SERVER_PID] [--tls 1] [--auth USER:PASSWORD] [--size COLSxROWS]
//           [mode options]
//   MODE: probe | throughput --file F --marker M
//       | echo --samples N [--interval-ms MS]
//              [--flood-rate PER_S --flood-auth USER:WRONG --flood-sources N]
//       | start --sessions N
//       | scale --sessions N [--before COMMAND] [--echo-samples N]
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>

#include "ws_client.h"

namespace bench {
namespace {

// kOursBinary: our server with control=binary&output=binary in the path.
enum class Proto { kOurs, kOursBinary, kTerminado, kRaw };

struct Options {
  std::string mode;
  int port = 0;
  Proto proto = Proto::kOurs;
  std::string path = "/ws";
  int pid = 0;
  std::string file, marker;
  int count = 0;
  int timeout_s = 30;
  int alive_s = 60;  // scale: how long all sessions get to prove themselves
  int reap_s = 30;   // scale: how long the shells get to go after the close
  std::string before;  // scale: a command each shell runs before its check
  int echo_samples = 0;  // scale: echo samples of one session, idle and loaded
  bool send_size = true;
  int cols = 120, rows = 40;  // the size sent first
  Access access;
  int interval_ms = 0;  // echo: pause before each sample
  int flood_rate = 0;   // echo: wrong logins per second beside the session
  std::string flood_auth;
  int flood_sources = 1;  // flood: how many source addresses it cycles through
};

// ---- wire adapters -------------------------------------------------------

std::string JsonQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Decodes the body of a JSON string (without quotes); surrogate pairs are
// not joined, which the ASCII the benchmarks look for never needs.
std::string JsonUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u':
        if (i + 4 < s.size()) {
          AppendUtf8(out, static_cast<unsigned>(std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16)));
          i += 4;
        }
        break;
      default: out += e;
    }
  }
  return out;
}

// Terminal output carried by one server message, still in wire form: for
// terminado the JSON-escaped body of ["stdout", "..."]. Empty if none.
std::string_view WireOutput(Proto proto, const Message& m) {
  if (m.opcode != 0x1 && m.opcode != 0x2 && m.opcode != 0x0) return {};
  // Our server's binary messages are control (a kept session's token);
  // with raw output its text ones are.
  if (proto == Proto::kOurs && m.opcode == 0x2) return {};
  if (proto == Proto::kOursBinary && m.opcode == 0x1) return {};
  if (proto != Proto::kTerminado) return m.payload;
  static constexpr std::string_view kHead = "[\"stdout\", \"";
  std::string_view p = m.payload;
  if (p.size() < kHead.size() + 2 || p.substr(0, kHead.size()) != kHead) return {};
  return p.substr(kHead.size(), p.size() - kHead.size() - 2);
}

std::string DecodedOutput(Proto proto, const Message& m) {
  std::string_view w = WireOutput(proto, m);
  return proto == Proto::kTerminado ? JsonUnescape(w) : std::string(w);
}

void SendInput(Conn& c, Proto proto, std::string_view text) {
  if (proto == Proto::kTerminado)
    c.SendText("[\"stdin\", " + JsonQuote(text) + "]");
  else
    c.SendText(text);
}

// What each server's own page sends first: the window size. The raw peer
// takes its size at spawn.
void SendInitialSize(Conn& c, Proto proto, int cols, int rows) {
  const std::string c_ = std::to_string(cols), r_ = std::to_string(rows);
  const std::string resize = R"({"type":"resize","cols":)" + c_ + R"(,"rows":)" + r_ + "}";
  if (proto == Proto::kOurs) c.SendText(resize);
  if (proto == Proto::kOursBinary) c.Send(0x2, resize);
  if (proto == Proto::kTerminado) c.SendText(R"(["set_size", )" + r_ + ", " + c_ + "]");
}

// Finds a marker in a stream of chunks, across chunk boundaries, without
// copying the chunks.
class MarkerScan {
 public:
  explicit MarkerScan(std::string marker) : marker_(std::move(marker)) {}
  bool Feed(std::string_view chunk) {
    if (chunk.find(marker_) != std::string_view::npos) return true;
    size_t keep = marker_.size() - 1;
    std::string joined = tail_;
    joined.append(chunk.substr(0, std::min(keep, chunk.size())));
    if (joined.find(marker_) != std::string::npos) return true;
    if (chunk.size() >= keep) {
      tail_.assign(chunk.substr(chunk.size() - keep));
    } else {
      tail_ += chunk;
      if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
    }
    return false;
  }

 private:
  std::string marker_, tail_;
};

// Reads until the decoded output holds `what`; returns all output read. A
// failure names what was seen last, to tell a slow shell from a wrong one.
std::string WaitFor(Conn& c, Proto proto, std::string_view what) {
  std::string seen;
  try {
    for (;;) {
      Message m = c.Next();
      if (m.opcode == 0x8) throw std::runtime_error("server closed the session");
      seen += DecodedOutput(proto, m);
      if (seen.find(what) != std::string::npos) return seen;
    }
  } catch (const std::exception& e) {
    std::string last = seen.substr(seen.size() > 120 ? seen.size() - 120 : 0);
    throw std::runtime_error(std::string(e.what()) + " waiting for '" + std::string(what) + "' after: " + last);
  }
}

constexpr std::string_view kPrompt = "$ ";

// ---- /proc readings ------------------------------------------------------

// Whole small file by read(2): /proc files of a process that is going away
// fail mid-read, which must read as "gone", not throw.
std::string ReadSmall(const std::string& path) {
  std::string s;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[4096];
  ssize_t r;
  while ((r = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(r));
  ::close(fd);
  return r < 0 ? std::string() : s;
}

// CPU time of every thread of a process, in seconds (ns resolution).
double ProcessCpu(int pid) {
  double total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    total += std::atof(ReadSmall(dir + "/" + e->d_name + "/schedstat").c_str()) / 1e9;
  }
  ::closedir(d);
  return total;
}

double SelfCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A "Key: value" field of /proc/PID/FILE (status, smaps_rollup); -1 when
// there is none.
long ProcField(int pid, const char* file, const std::string& key) {
  std::istringstream f(ReadSmall("/proc/" + std::to_string(pid) + "/" + file));
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// State letter and parent of a process from its stat line; state 0 when it
// is gone.
std::pair<char, int> ProcStat(int pid) {
  std::string s = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
  size_t close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return {0, 0};
  std::istringstream rest(s.substr(close + 2));
  char state = 0;
  int parent = 0;
  rest >> state >> parent;
  return {state, parent};
}

char ProcState(int pid) { return ProcStat(pid).first; }

std::vector<int> ChildrenOf(int ppid) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int pid = std::atoi(e->d_name);
    if (ProcStat(pid).second == ppid) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// ---- statistics and output -----------------------------------------------

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

class Json {
 public:
  Json& Add(const std::string& k, double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.6g", v);
    return Raw(k, b);
  }
  Json& Add(const std::string& k, const std::string& v) { return Raw(k, JsonQuote(v)); }
  Json& Raw(const std::string& k, const std::string& v) {
    s_ += (s_.empty() ? "{" : ", ") + JsonQuote(k) + ": " + v;
    return *this;
  }
  std::string Str() const { return s_.empty() ? "{}" : s_ + "}"; }

 private:
  std::string s_;
};

// ---- modes ---------------------------------------------------------------

Conn OpenSession(const Options& o) {
  Conn c(o.timeout_s);
  c.Open(o.port, o.path, o.access);
  if (o.send_size) SendInitialSize(c, o.proto, o.cols, o.rows);
  return c;
}

Json Probe(const Options& o) {
  Conn c = OpenSession(o);
  WaitFor(c, o.proto, kPrompt);
  SendInput(c, o.proto, "echo Z$((6*7))Z\r");
  WaitFor(c, o.proto, "Z42Z");
  return Json().Add("ok", 1);
}

Json Throughput(const Options& o) {
  struct stat st{};
  if (::stat(o.file.c_str(), &st) != 0) throw std::runtime_error("no file " + o.file);
  Conn c = OpenSession(o);
  WaitFor(c, o.proto, kPrompt);
  MarkerScan scan(o.marker);
  uint64_t bytes = 0, msgs = 0;
  double server0 = o.pid ? ProcessCpu(o.pid) : 0, client0 = SelfCpu();
  auto t0 = Clock::now();
  SendInput(c, o.proto, "cat " + o.file + "\r");
  for (;;) {
    Message m = c.Next();
    if (m.opcode == 0x8) throw std::runtime_error("server closed the session");
    std::string_view w = WireOutput(o.proto, m);
    if (w.empty()) continue;
    bytes += m.payload.size();
    ++msgs;
    if (scan.Feed(w)) break;
  }
  auto t1 = Clock::now();
  double secs = Seconds(t0, t1);
  double server = o.pid ? ProcessCpu(o.pid) - server0 : 0, client = SelfCpu() - client0;
  Json j;
  j.Add("mbps", st.st_size / 1e6 / secs).Add("seconds", secs).Add("file_bytes", double(st.st_size));
  j.Add("messages", double(msgs)).Add("mean_message_bytes", double(bytes) / double(msgs));
  if (o.pid) j.Add("server_cpu_pct", 100 * server / secs);
  j.Add("client_cpu_pct", 100 * client / secs);
  return j;
}

// Discards whatever output arrives until the line has been quiet for `ms`.
void Drain(Conn& c, int ms) {
  Message m;
  for (;;) {
    while (c.Pop(m)) {
    }
    pollfd p{c.fd(), POLLIN, 0};
    if ((!c.Buffered() && ::poll(&p, 1, ms) <= 0) || !c.Feed()) return;
  }
}

// Requests for "/" with a wrong Basic password, `rate` a second spread
// evenly, each on a connection of its own from 127.1.x.y (cycling through
// `sources` addresses), until `stop`. Connections stay open until their 401
// comes, since the server holds back answers to an address that keeps failing.
class LoginFlood {
 public:
  explicit LoginFlood(const Options& o) : thread_([this, o] { Run(o); }) {}
  ~LoginFlood() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void Report(Json& j) const {
    j.Add("flood_sent", sent_).Add("flood_answered_401", answered_).Add("flood_waiting_at_end", waiting_);
  }

 private:
  void Run(const Options& o) {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) +
                                "\r\nAuthorization: " + o.flood_auth + "\r\nConnection: close\r\n\r\n";
    std::vector<pollfd> open;
    const auto t0 = Clock::now();
    const auto every = std::chrono::microseconds(1000000 / o.flood_rate);
    for (int i = 0; !stop_; ++i) {
      std::this_thread::sleep_until(t0 + i * every);
      const int k = i % o.flood_sources;
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{}, to{};
      from.sin_family = to.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7f010001u + static_cast<uint32_t>(k));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(o.port));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        continue;
      }
      ++sent_;
      open.push_back({fd, POLLIN, 0});
      ::poll(open.data(), open.size(), 0);
      std::erase_if(open, [this](const pollfd& p) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return false;
        char head[16] = {};
        if (::recv(p.fd, head, sizeof head - 1, 0) > 0 && std::string_view(head).starts_with("HTTP/1.1 401")) ++answered_;
        ::close(p.fd);
        return true;
      });
    }
    waiting_ = static_cast<double>(open.size());
    for (const pollfd& p : open) ::close(p.fd);
  }

  std::atomic<bool> stop_{false};
  double sent_ = 0, answered_ = 0, waiting_ = 0;
  std::thread thread_;
};

// Puts a session where each character typed is echoed and nothing else
// is written: the kernel echoes in canonical mode and cat never writes, so
// each round trip measures only the servers' relay.
void ReadyForEcho(Conn& c, Proto proto) {
  WaitFor(c, proto, kPrompt);
  SendInput(c, proto, "stty icanon echo; echo RE$((2+3))ADY; cat >/dev/null\r");
  WaitFor(c, proto, "RE5ADY");
  Drain(c, 100);
}

// Round trips of one character each on a session ReadyForEcho prepared,
// after 20 warm-up ones; `interval_ms` apart when set.
std::vector<double> EchoSamples(Conn& c, Proto proto, int count, int interval_ms) {
  constexpr int kWarmup = 20;
  std::vector<double> us;
  for (int i = 0; i < count + kWarmup; ++i) {
    if (interval_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    // A line ends well before the terminal's 4095-byte line limit; its
    // echo is waited for but not timed.
    if (i % 500 == 499) {
      SendInput(c, proto, "\r");
      WaitFor(c, proto, "\n");
      Drain(c, 20);
    }
    char ch = static_cast<char>('a' + i % 26);
    auto t0 = Clock::now();
    SendInput(c, proto, std::string_view(&ch, 1));
    WaitFor(c, proto, std::string_view(&ch, 1));
    auto t1 = Clock::now();
    if (i >= kWarmup) us.push_back(Seconds(t0, t1) * 1e6);
  }
  return us;
}

Json Echo(const Options& o) {
  Conn c = OpenSession(o);
  ReadyForEcho(c, o.proto);
  std::optional<LoginFlood> flood;
  if (o.flood_rate > 0) flood.emplace(o);
  double server0 = o.pid ? ProcessCpu(o.pid) : 0;
  auto start = Clock::now();
  std::vector<double> us = EchoSamples(c, o.proto, o.count, o.interval_ms);
  double secs = Seconds(start, Clock::now());
  Json j;
  j.Add("samples", double(us.size()))
      .Add("p50_us", Percentile(us, 0.5))
      .Add("p99_us", Percentile(us, 0.99))
      .Add("min_us", Percentile(us, 0))
      .Add("max_us", Percentile(us, 1));
  if (o.pid) j.Add("server_cpu_pct", 100 * (ProcessCpu(o.pid) - server0) / secs);
  if (flood) {
    flood->Stop();
    flood->Report(j);
  }
  return j;
}

Json Start(const Options& o) {
  std::vector<double> first, prompt;
  for (int i = 0; i < o.count; ++i) {
    auto t0 = Clock::now();
    Conn c = OpenSession(o);
    std::string seen;
    bool got_first = false;
    for (;;) {
      Message m = c.Next();
      if (m.opcode == 0x8) throw std::runtime_error("server closed the session");
      std::string out = DecodedOutput(o.proto, m);
      if (out.empty()) continue;
      auto t = Clock::now();
      if (!got_first) {
        first.push_back(Seconds(t0, t) * 1e3);
        got_first = true;
      }
      seen += out;
      if (seen.find(kPrompt) != std::string::npos) {
        prompt.push_back(Seconds(t0, t) * 1e3);
        break;
      }
    }
  }
  return Json()
      .Add("sessions", double(o.count))
      .Add("first_byte_p50_ms", Percentile(first, 0.5))
      .Add("first_byte_p99_ms", Percentile(first, 0.99))
      .Add("prompt_p50_ms", Percentile(prompt, 0.5))
      .Add("prompt_p99_ms", Percentile(prompt, 0.99));
}

// Descriptors a process holds: the entries of /proc/PID/fd.
long OpenDescriptors(int pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  long n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

Json Scale(const Options& o) {
  if (!o.pid) throw std::runtime_error("scale needs --pid");
  long rss0 = ProcField(o.pid, "status", "VmRSS"), threads0 = ProcField(o.pid, "status", "Threads");
  long fds0 = OpenDescriptors(o.pid);
  // Shells of earlier runs on this server are not this run's to count.
  std::vector<int> earlier = ChildrenOf(o.pid);
  // One session of the count is timed for echo: first on a server with
  // nothing else open, later with all the others open and idle beside it.
  std::optional<Conn> timed;
  std::vector<double> idle_us, loaded_us;
  if (o.echo_samples > 0) {
    timed.emplace(OpenSession(o));
    ReadyForEcho(*timed, o.proto);
    idle_us = EchoSamples(*timed, o.proto, o.echo_samples, 0);
  }
  struct Session {
    Conn conn;
    std::string seen;
    bool asked = false, done = false;
    Clock::time_point asked_at;
  };
  const int others = o.count - (timed ? 1 : 0);
  std::vector<Session> s(static_cast<size_t>(others));
  const std::string check = o.before + "echo Z$((6*7))Z\r";
  // One after the other, each upgraded before the next connects, as fast
  // as the server answers: its shells start while the rest connect.
  const auto open0 = Clock::now();
  const double server_cpu0 = ProcessCpu(o.pid);
  for (auto& x : s) {
    x.conn = OpenSession(o);
    x.asked_at = Clock::now();
  }
  const double connect_ms = Seconds(open0, Clock::now()) * 1e3;

  // All sessions at once: type the check at each prompt, and wait for its
  // result, which only a running shell can print.
  int alive = 0, done = 0, retyped = 0;
  auto deadline = Clock::now() + std::chrono::seconds(o.alive_s);
  std::vector<pollfd> fds(s.size());
  while (done < others && Clock::now() < deadline) {
    for (size_t i = 0; i < s.size(); ++i) fds[i] = {s[i].done ? -1 : s[i].conn.fd(), POLLIN, 0};
    if (::poll(fds.data(), fds.size(), 200) < 0) break;
    // A shell busy starting can miss a line typed at its first prompt;
    // a line typed again still proves it alive.
    // One that has shown no prompt yet gets an empty line, which makes
    // bash print one.
    for (auto& x : s) {
      if (x.done || Clock::now() - x.asked_at < std::chrono::seconds(3)) continue;
      SendInput(x.conn, o.proto, x.asked ? check : "\r");
      x.asked_at = Clock::now();
      ++retyped;
    }
    for (size_t i = 0; i < s.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto& x = s[i];
      if (!x.conn.Feed()) {
        x.done = true;  // ended before proving itself alive
        ++done;
        continue;
      }
      Message m;
      while (x.conn.Pop(m)) x.seen += DecodedOutput(o.proto, m);
      if (!x.asked && x.seen.find(kPrompt) != std::string::npos) {
        SendInput(x.conn, o.proto, check);
        x.asked = true;
        x.asked_at = Clock::now();
      }
      if (x.asked && x.seen.find("Z42Z") != std::string::npos) {
        x.done = true;
        ++alive;
        ++done;
        x.seen.clear();
        x.seen.shrink_to_fit();
      }
      // Long output before the check: only its end can hold the answer.
      if (x.asked && x.seen.size() > 65536) x.seen.erase(0, x.seen.size() - 8);
    }
  }
  // From the first connect until the last session proved itself alive.
  const double open_ms = alive == others ? Seconds(open0, Clock::now()) * 1e3 : -1;
  const double open_server_cpu = ProcessCpu(o.pid) - server_cpu0;
  alive += timed ? 1 : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss1 = ProcField(o.pid, "status", "VmRSS"), threads1 = ProcField(o.pid, "status", "Threads");
  long fds1 = OpenDescriptors(o.pid);
  if (timed) loaded_us = EchoSamples(*timed, o.proto, o.echo_samples, 0);
  std::vector<int> shells;
  for (int pid : ChildrenOf(o.pid))
    if (std::find(earlier.begin(), earlier.end(), pid) == earlier.end()) shells.push_back(pid);
  // Where opening's time went: the server's work, and the shells' own
  // (starting, and the check).
  double shells_cpu = 0, shells_pss = 0;
  for (int pid : shells) {
    shells_cpu += ProcessCpu(pid);
    shells_pss += std::max(0L, ProcField(pid, "smaps_rollup", "Pss"));
  }

  // Close every client, then watch the shells go. A shell is there while
  // its process is the server's child (a zombie included); no new session
  // starts meanwhile, so a number taken again by another process is not one.
  const auto there = [&](int pid) {
    auto [state, parent] = ProcStat(pid);
    return state != 0 && parent == o.pid;
  };
  auto t0 = Clock::now();
  for (auto& x : s) x.conn.Close();
  if (timed) timed->Close();
  double reap_ms = -1;
  auto reap_deadline = t0 + std::chrono::seconds(o.reap_s);
  std::vector<int> left = shells;
  while (Clock::now() < reap_deadline) {
    std::erase_if(left, [&](int pid) { return !there(pid); });
    if (left.empty()) {
      reap_ms = Seconds(t0, Clock::now()) * 1e3;
      break;
    }
    // Each look reads /proc once per shell left: looking every millisecond
    // would take the CPU the kernel needs to end them.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int running = 0, zombie = 0;
  for (int pid : left) {
    if (!there(pid)) continue;
    if (ProcState(pid) == 'Z') {
      ++zombie;
    } else {
      ++running;
      ::kill(pid, SIGKILL);  // the measurement is taken; leave nothing behind
    }
  }
  Json j;
  j.Add("sessions", double(o.count)).Add("alive", double(alive)).Add("retyped", double(retyped));
  j.Add("shells_seen", double(shells.size()));
  j.Add("connect_ms", connect_ms);
  j.Raw("open_ms", open_ms < 0 ? "null" : std::to_string(open_ms));
  j.Add("open_server_cpu_ms_per_session", open_server_cpu * 1e3 / others);
  j.Add("shell_cpu_ms_per_session", shells.empty() ? 0 : shells_cpu * 1e3 / double(shells.size()));
  // What each shell itself costs in memory, its shared pages split among
  // the processes that map them.
  j.Add("shell_pss_kib_per_session", shells.empty() ? 0 : shells_pss / double(shells.size()));
  j.Add("rss_before_kib", double(rss0)).Add("rss_after_kib", double(rss1));
  j.Add("rss_per_session_kib", double(rss1 - rss0) / o.count);
  j.Add("fds_before", double(fds0)).Add("fds_after", double(fds1));
  j.Add("fds_per_session", double(fds1 - fds0) / o.count);
  j.Add("threads_before", double(threads0)).Add("threads_after", double(threads1));
  j.Add("threads_per_session", double(threads1 - threads0) / o.count);
  if (timed) {
    j.Add("echo_idle_p50_us", Percentile(idle_us, 0.5)).Add("echo_idle_p99_us", Percentile(idle_us, 0.99));
    j.Add("echo_loaded_p50_us", Percentile(loaded_us, 0.5)).Add("echo_loaded_p99_us", Percentile(loaded_us, 0.99));
  }
  j.Raw("reap_ms", reap_ms < 0 ? "null" : std::to_string(reap_ms));
  j.Add("left_running", double(running)).Add("left_zombie", double(zombie));
  return j;
}

// A TLS client context that takes any certificate: the bench measures
// the cost of TLS, not the trust in a throwaway certificate. It reads
// ahead, as a browser's TLS stack does: a record in one read, not its
// header and its body in two.
SSL_CTX* ClientTls() {
  SSL_CTX* context = ::SSL_CTX_new(::TLS_client_method());
  if (!context) throw std::runtime_error("no TLS client context");
  ::SSL_CTX_set_read_ahead(context, 1);
  return context;
}

// The Authorization header value for "user:password".
std::string Basic(const std::string& pair) {
  std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
  const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
  encoded.resize(static_cast<size_t>(n));
  return "Basic " + encoded;
}

Options Parse(int argc, char** argv) {
  Options o;
  if (argc < 2) throw std::runtime_error("usage: wsbench MODE --port P [...]");
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") o.port = std::stoi(v);
    else if (k == "--pid") o.pid = std::stoi(v);
    else if (k == "--path") o.path = v;
    else if (k == "--file") o.file = v;
    else if (k == "--marker") o.marker = v;
    else if (k == "--samples" || k == "--sessions") o.count = std::stoi(v);
    else if (k == "--timeout") o.timeout_s = std::stoi(v);
    else if (k == "--alive-timeout") o.alive_s = std::stoi(v);
    else if (k == "--reap-timeout") o.reap_s = std::stoi(v);
    else if (k == "--before") o.before = v + "; ";
    else if (k == "--echo-samples") o.echo_samples = std::stoi(v);
    else if (k == "--send-size") o.send_size = v != "0";
    else if (k == "--size") {
      const size_t x = v.find('x');
      if (x == std::string::npos) throw std::runtime_error("--size takes COLSxROWS");
      o.cols = std::stoi(v.substr(0, x));
      o.rows = std::stoi(v.substr(x + 1));
    }
    else if (k == "--tls") o.access.tls = v != "0" ? ClientTls() : nullptr;
    else if (k == "--auth") o.access.authorization = Basic(v);
    else if (k == "--interval-ms") o.interval_ms = std::stoi(v);
    else if (k == "--flood-rate") o.flood_rate = std::stoi(v);
    else if (k == "--flood-auth") o.flood_auth = Basic(v);
    else if (k == "--flood-sources") o.flood_sources = std::max(1, std::stoi(v));
    else if (k == "--proto") {
      if (v == "ours") o.proto = Proto::kOurs;
      else if (v == "ours-binary") o.proto = Proto::kOursBinary;
      else if (v == "terminado") o.proto = Proto::kTerminado;
      else if (v == "raw") o.proto = Proto::kRaw;
      else throw std::runtime_error("unknown proto " + v);
    } else {
      throw std::runtime_error("unknown option " + k);
    }
  }
  return o;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  // A write to a server that went away must fail, not kill the client.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    Options o = Parse(argc, argv);
    Json j;
    if (o.mode == "probe") j = Probe(o);
    else if (o.mode == "throughput") j = Throughput(o);
    else if (o.mode == "echo") j = Echo(o);
    else if (o.mode == "start") j = Start(o);
    else if (o.mode == "scale") j = Scale(o);
    else throw std::runtime_error("unknown mode " + o.mode);
    std::printf("%s\n", j.Str().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::printf("%s\n", Json().Add("error", std::string(e.what())).Str().c_str());
    return 1;
  }
}
