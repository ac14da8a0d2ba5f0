// A loopback HTTP/1.1 load generator: many keep-alive connections kept busy by epoll
// threads, each request timed from its first byte sent to its last byte received.
// With --spread, every connection comes from its own 127.x.y.z address and moves to a
// fresh one after --per-address requests, so a per-address rate limit never refuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Defaults that apply when a flag is absent. main fills these in before any worker starts, and
// workers only read them.
struct Options {
  int port = 3000;
  std::string method = "GET";
  std::string path = "/ping";
  std::vector<std::string> headers;
  std::string body;
  int connections = 64;
  int threads = 1;
  double seconds = 10;
  double warmup = 1;
  bool spread = true;
  // The number of completed responses on one source address before the connection is reopened from
  // the next address. It is read only when spread is on.
  int perAddress = 90;
  int pauseMs = 0;  // wait between a response and the next request (a latency probe)
  unsigned addressBase = 0;  // offset into the 127.0.0.0/8 range
};

// Shared by all worker threads. Each connection opening draws a distinct value and so a distinct
// source address, until the range wraps.
std::atomic<unsigned> nextAddress{0};

std::string sourceAddress(const Options& o) {
  const unsigned n = o.addressBase + nextAddress.fetch_add(1);
  char buf[20];
  std::snprintf(buf, sizeof buf, "127.%u.%u.%u", 1 + n / (254 * 256) % 254, n / 254 % 256, 1 + n % 254);
  return buf;
}

// Per-connection state. `in` holds received bytes not yet parsed, `sent` counts bytes of the
// current request already written, `onAddress` counts responses on this source address and `start`
// marks when the current request began.
struct Conn {
  int fd = -1;
  std::string in;
  std::size_t sent = 0;
  int onAddress = 0;
  Clock::time_point start;
  Clock::time_point due = Clock::time_point::max();  // paused until then
};

// One per worker thread, so threads never share counters; main merges them after join.
struct Stats {
  std::vector<std::uint32_t> latencyUs;
  std::map<int, long> statuses;
  long errors = 0;
  long reconnects = 0;
};

// Binds the source address before connecting so the server sees it as the peer. The connect
// blocks, and only afterwards is the socket made non-blocking. Returns -1 if bind or connect
// fails.
int openConn(const Options& o, const std::string& src) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in s{};
  s.sin_family = AF_INET;
  ::inet_pton(AF_INET, src.c_str(), &s.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_port = htons(static_cast<uint16_t>(o.port));
  ::inet_pton(AF_INET, "127.0.0.1", &d.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof d) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Length of one complete response at the front of `in`, or 0 when more is needed.
std::size_t completeResponse(const std::string& in, int& status) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  // The status code begins after the nine-character "HTTP/1.1 " prefix of the status line.
  status = std::atoi(in.c_str() + 9);
  std::size_t length = 0;
  // Walks each header line up to the blank line. A later Content-Length replaces an earlier one,
  // and with none the body length stays 0.
  for (std::size_t p = 0; p < end;) {
    const std::size_t eol = in.find("\r\n", p);
    if (eol - p > 15 && strncasecmp(in.c_str() + p, "content-length:", 15) == 0)
      length = std::strtoul(in.c_str() + p + 15, nullptr, 10);
    p = eol + 2;
  }
  // Example: headers ending at offset 100 with Content-Length 5 need at least 109 buffered bytes.
  // With fewer, it returns 0 and the caller waits for more.
  return in.size() >= end + 4 + length ? end + 4 + length : 0;
}

// Keeps `count` connections busy on one epoll instance until stopAt. Responses that finish before
// measureFrom are handled as normal but not recorded.
void worker(const Options& o, int count, const std::string& request, Clock::time_point measureFrom,
            Clock::time_point stopAt, Stats& stats) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(static_cast<std::size_t>(count));
  const std::string fixedSource = "127.0.0.1";
  // Writes the rest of the request starting at c.sent. Returns true when everything is written or
  // the socket would block, and false on any other send failure or a zero-byte write.
  auto send = [&](Conn& c) {
    while (c.sent < request.size()) {
      const ssize_t n = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
      if (n <= 0) return n < 0 && errno == EAGAIN;
      c.sent += static_cast<std::size_t>(n);
    }
    return true;
  };
  // Replaces connection i, closing the old fd first. openConn is retried until it succeeds, so
  // this returns only with a connected socket. The epoll data carries i so each event maps back to
  // its slot.
  auto connect = [&](std::size_t i) {
    Conn& c = conns[i];
    if (c.fd >= 0) ::close(c.fd);
    c = Conn{};
    while (c.fd < 0) c.fd = openConn(o, o.spread ? sourceAddress(o) : fixedSource);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    c.start = Clock::now();
    send(c);
  };
  for (std::size_t i = 0; i < conns.size(); ++i) connect(i);
  std::vector<epoll_event> events(256);
  char buf[65536];
  while (Clock::now() < stopAt) {
    int timeoutMs = 100;
    // With pauses on, requests whose due time has passed are sent here. The epoll timeout shrinks
    // to wake near the earliest pending due time.
    if (o.pauseMs > 0) {
      const auto now = Clock::now();
      for (auto& c : conns) {
        if (c.due == Clock::time_point::max()) continue;
        if (c.due <= now) {
          c.due = Clock::time_point::max();
          c.sent = 0;
          c.start = now;
          send(c);
        } else {
          // The added millisecond keeps the wait from ending just before due after truncation. For
          // example, 2.4 ms left gives a 3 ms timeout.
          timeoutMs = std::min<int>(timeoutMs, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(c.due - now).count()) + 1);
        }
      }
    }
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeoutMs);
    for (int e = 0; e < n; ++e) {
      const std::size_t i = events[static_cast<std::size_t>(e)].data.u64;
      Conn& c = conns[i];
      // One recv per event. EPOLLIN is level-triggered, so leftover data is reported again on the
      // next wait.
      const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      // Zero means the peer closed, and a negative result other than EAGAIN is an error. Both
      // count as an error and reopen the slot.
      if (r <= 0) {
        if (r < 0 && errno == EAGAIN) continue;
        ++stats.errors;
        connect(i);
        continue;
      }
      c.in.append(buf, static_cast<std::size_t>(r));
      int status = 0;
      const std::size_t len = completeResponse(c.in, status);
      if (len == 0) continue;
      const auto now = Clock::now();
      // Warm-up responses are still consumed and followed by a new request, but they are not
      // recorded.
      if (now >= measureFrom) {
        stats.latencyUs.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - c.start).count()));
        ++stats.statuses[status];
      }
      // Only the completed response is removed; any bytes after it stay for the next parse.
      c.in.erase(0, len);
      // Reconnecting sends the next request at once from a fresh source address, and its latency
      // is timed from that new connection.
      if (o.spread && ++c.onAddress >= o.perAddress) {
        ++stats.reconnects;
        connect(i);
        continue;
      }
      if (o.pauseMs > 0) {
        c.due = Clock::now() + std::chrono::milliseconds(o.pauseMs);
        continue;
      }
      // The next request follows immediately on the same connection. A failed send counts as an
      // error and reopens the slot.
      c.sent = 0;
      c.start = Clock::now();
      if (!send(c)) {
        ++stats.errors;
        connect(i);
      }
    }
  }
  for (auto& c : conns)
    if (c.fd >= 0) ::close(c.fd);
  ::close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag missing its value yields an empty string, which std::stoi or std::stod then rejects
    // by throwing.
    auto next = [&] { return std::string(i + 1 < argc ? argv[++i] : ""); };
    if (a == "--port") o.port = std::stoi(next());
    else if (a == "--method") o.method = next();
    else if (a == "--path") o.path = next();
    else if (a == "--header") o.headers.push_back(next());
    else if (a == "--body") o.body = next();
    else if (a == "--connections") o.connections = std::stoi(next());
    else if (a == "--threads") o.threads = std::stoi(next());
    else if (a == "--seconds") o.seconds = std::stod(next());
    else if (a == "--warmup") o.warmup = std::stod(next());
    else if (a == "--no-spread") o.spread = false;
    else if (a == "--per-address") o.perAddress = std::stoi(next());
    else if (a == "--pause-ms") o.pauseMs = std::stoi(next());
    else if (a == "--address-base") o.addressBase = static_cast<unsigned>(std::stoul(next()));
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  std::string request = o.method + " " + o.path + " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: trellis-loadgen/1.0\r\n";
  for (const auto& h : o.headers) request += h + "\r\n";
  // A body, or a POST or PUT even with an empty body, adds Content-Length. application/json is
  // added only if no --header already sets Content-Type, compared case-insensitively.
  if (!o.body.empty() || o.method == "POST" || o.method == "PUT") {
    bool typed = false;
    for (const auto& h : o.headers) typed |= strncasecmp(h.c_str(), "content-type:", 13) == 0;
    if (!typed) request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(o.body.size()) + "\r\n";
  }
  request += "\r\n" + o.body;

  const auto begin = Clock::now();
  // Measurement starts warmup seconds after launch and lasts seconds more. Converting through
  // duration<double> keeps fractional values such as 0.5.
  const auto measureFrom = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  const auto stopAt = measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<Stats> stats(static_cast<std::size_t>(o.threads));
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    // The first connections % threads threads take one extra connection. For example, 64
    // connections over 3 threads gives 22, 21 and 21.
    const int count = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
    threads.emplace_back(worker, std::cref(o), count, std::cref(request), measureFrom, stopAt,
                         std::ref(stats[static_cast<std::size_t>(t)]));
  }
  for (auto& t : threads) t.join();

  Stats all;
  for (auto& s : stats) {
    all.latencyUs.insert(all.latencyUs.end(), s.latencyUs.begin(), s.latencyUs.end());
    for (auto [k, v] : s.statuses) all.statuses[k] += v;
    all.errors += s.errors;
    all.reconnects += s.reconnects;
  }
  std::sort(all.latencyUs.begin(), all.latencyUs.end());
  auto pct = [&](double p) {
    if (all.latencyUs.empty()) return 0.0;
    // Nearest rank by truncation, capped at the last index. With 1000 samples p99 reads index 990,
    // and with one sample both percentiles equal it. Values are reported in milliseconds.
    return all.latencyUs[std::min(all.latencyUs.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.latencyUs.size())))] / 1000.0;
  };
  std::string statuses;
  for (auto [k, v] : all.statuses) {
    char item[48];
    std::snprintf(item, sizeof item, "%s%d:%ld", statuses.empty() ? "" : ",", k, v);
    statuses += item;
  }
  // rps counts only recorded responses over the measured window, so warm-up time is excluded.
  std::printf("requests=%zu rps=%.1f p50_ms=%.3f p99_ms=%.3f errors=%ld reconnects=%ld statuses=%s\n",
              all.latencyUs.size(), static_cast<double>(all.latencyUs.size()) / o.seconds, pct(0.50), pct(0.99),
              all.errors, all.reconnects, statuses.c_str());
  return 0;
}
