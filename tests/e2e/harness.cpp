/*
 * Runs the real server binary and talks HTTP/1.1 to it for end-to-end tests. ServerProcess forks
 * the binary into a fresh temporary directory with its standard output and error sent to files
 * there, chooses a port, and waits until the child has printed its banner and accepts a
 * connection. Send opens a new Connection for each request, from a new loopback source address
 * unless one is given, writes the text built by Render and reads one answer with Read. Stdout,
 * Stderr and Log read the files in the directory again on each call, so they always show what the
 * process has written so far.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {
namespace {

// Converts byte by byte through unsigned char, so bytes above 127 reach tolower without undefined
// behaviour and come back unchanged.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives the local date as YYYY-MM-DD (10 characters plus the terminator, which fits in 16),
// matching the date in the server's log file names.
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

// Header names are stored in lower case by Read, so the lookup folds the name too; an absent
// header and an empty one both give an empty string.
std::string HttpResponse::Header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// Binds to the chosen source address before connecting, so the server sees that address as the
// client's; port 0 in `src` lets the kernel pick the local port. If socket() fails the constructor
// returns with fd_ at -1 and ok() false; bind or connect failures close the socket and throw
// instead.
Connection::Connection(int port, const std::string& sourceIp) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, sourceIp.c_str(), &src.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("bind to ") + sourceIp + ": " + std::strerror(errno));
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("connect from ") + sourceIp + ": " + std::strerror(errno));
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because send may write only part of the bytes. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE that would end the test process; on the first failure
// it stops quietly, and the next Read then times out or sees the connection closed.
void Connection::SendRaw(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// One poll and at most one recv of up to 64 KiB, appended to buf_; false on timeout, on a receive
// error and on end of stream.
bool Connection::fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Bytes past the end of one answer stay in buf_ for the next Read on the same connection. One
// deadline covers the whole answer, so `left()` shrinks with each fill and never goes below zero.
std::optional<HttpResponse> Connection::Read(bool head, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(left())) return std::nullopt;
  HttpResponse r;
  std::istringstream head_lines(buf_.substr(0, end));
  std::string line;
  std::getline(head_lines, line);
  if (line.size() < 12) return std::nullopt;
  // The status code is taken by position: in "HTTP/1.1 404 Not Found" characters 9 to 11 are
  // "404", and a shorter first line is refused above.
  r.status = std::stoi(line.substr(9, 3));
  while (std::getline(head_lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Only leading spaces are trimmed from values; a repeated header keeps its last value.
    r.headers[lower(line.substr(0, colon))] = value;
  }
  buf_.erase(0, end + 4);
  std::size_t length = 0;
  // The body length comes only from Content-Length; an answer without it, or any answer to HEAD,
  // is read as having an empty body.
  if (!head && r.headers.count("content-length")) length = std::stoul(r.headers["content-length"]);
  while (buf_.size() < length)
    if (!fill(left())) return std::nullopt;
  r.body = buf_.substr(0, length);
  buf_.erase(0, length);
  // Folded, so "Close" and "close" both mark the connection as closed by the server.
  r.closed = lower(r.Header("connection")) == "close";
  return r;
}

// Polls in 100 ms steps and throws away any data that still arrives; end of stream or a receive
// error counts as closed.
bool Connection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
  return false;
}

// Caller headers go first, in their given order and spelling. With defaultHeaders each default is
// added only when no caller header has the same name in any case; Content-Length is always sent
// for POST, PUT and PATCH, as 0 for an empty body, and for other methods only with a body. Turning
// defaultHeaders off sends exactly the caller's headers.
std::string Render(const Request& r) {
  std::string out = r.method + " " + r.path + " HTTP/1.1\r\n";
  bool hasUa = false, hasHost = false, hasType = false;
  for (const auto& [k, v] : r.headers) {
    const std::string name = lower(k);
    hasUa |= name == "user-agent";
    hasHost |= name == "host";
    hasType |= name == "content-type";
    out += k + ": " + v + "\r\n";
  }
  if (r.defaultHeaders) {
    if (!hasHost) out += "Host: localhost\r\n";
    if (!hasUa) out += "User-Agent: e2e-tests/1.0\r\n";
    if (!r.body.empty() && !hasType) out += "Content-Type: application/json\r\n";
    if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH")
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += r.body;
  return out;
}

std::string NextSourceIp() {
  // Spread over 127.1.0.1 – 127.254.255.254 per process; the pid keeps parallel test
  // processes apart.
  static std::atomic<unsigned> counter{static_cast<unsigned>(::getpid()) * 997u};
  const unsigned n = counter.fetch_add(1);
  char buf[20];
  std::snprintf(buf, sizeof buf, "127.%u.%u.%u", 1 + n / (254 * 256) % 254, n / 254 % 256, 1 + n % 254);
  return buf;
}

// Binding to port 0 makes the kernel assign a free port, read back with getsockname; the socket is
// closed before returning, so the port is only known to be free at that moment.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkdtemp replaces the XXXXXX in place and the directory becomes the server's working directory.
// Secret and password defaults are filled in only where the caller gave no value.
ServerProcess::ServerProcess(std::map<std::string, std::string> env, bool waitReady) {
  char tmpl[] = "/tmp/trellis-e2e-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  const bool choosePort = !env.count("PORT");
  if (!env.count("JWT_SECRET")) env["JWT_SECRET"] = "e2e-test-secret-0123456789abcdef0123456789";
  if (!env.count("DEFAULT_ADMIN_PASSWORD")) env["DEFAULT_ADMIN_PASSWORD"] = "Adm1n!Passw0rd";
  if (!env.count("PASSWORD")) env["PASSWORD"] = "Sup3r!Passw0rd";
  // Tests run in parallel: a port found free may be taken by another server before
  // ours binds it, so a start that fails to listen is retried on another port.
  for (int attempt = 0;; ++attempt) {
    // A port from the caller is used for every attempt; a chosen one is new on each attempt.
    port_ = choosePort ? FreePort() : std::stoi(env["PORT"]);
    env["PORT"] = std::to_string(port_);
    launch(env);
    if (!waitReady) return;
    if (awaitListening()) return;
    const bool portTaken = Stdout().find("Failed to start server") != std::string::npos ||
                           Log("error").find("Failed to start server") != std::string::npos;
    // Retries only when this object chose the port and the server's output shows it failed to
    // start, for at most five launches in all (attempts 0 to 4).
    if (!choosePort || !portTaken || attempt == 4)
      throw std::runtime_error("server did not start: " + Stdout() + Stderr());
    // awaitListening marked the previous child as exited; clearing it lets the destructor and Wait
    // act on the next child instead of reporting the old status.
    exited_ = false;
  }
}

// In the child, chdir comes first so that relative paths such as the database and logs land in the
// temporary directory. setenv with overwrite 1 lets the given values replace inherited ones.
// _exit(127) on any failure ends the child without running the parent's exit handlers. The parent
// returns at once.
void ServerProcess::launch(const std::map<std::string, std::string>& env) {
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(dir_.c_str()) != 0) _exit(127);
    const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl(TRELLIS_SERVER_BIN, TRELLIS_SERVER_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
}

// Ready once our own process has printed its banner (it binds before printing it);
// false when it exited first.
bool ServerProcess::awaitListening() {
  // Matching "PID " and the child's own pid means a banner counts only when it comes from the
  // process just launched.
  const std::string mark = "PID " + std::to_string(pid_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return false;
    }
    if (Stdout().find(mark) != std::string::npos) {
      Connection probe(port_);
      if (probe.ok()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("server did not start listening");
}

// Kills and reaps a child that is still running so no process outlives the test. The error_code
// overload keeps remove_all from throwing out of the destructor.
ServerProcess::~ServerProcess() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Polls every 20 ms without blocking. A normal exit gives its code, death by a signal gives the
// negated signal number (SIGKILL gives -9), and -1000 means it still runs at the deadline. Once
// reaped, the status is kept and returned again.
int ServerProcess::Wait(std::chrono::milliseconds timeout) {
  if (exited_) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return exitStatus_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1000;  // still running
}

std::string ServerProcess::Stdout() const { return ReadFile(dir_ + "/stdout.txt"); }
std::string ServerProcess::Stderr() const { return ReadFile(dir_ + "/stderr.txt"); }
std::string ServerProcess::Log(const std::string& kind) const {
  // The file name uses today's local date, so a run that crosses midnight reads the new day's
  // file.
  return ReadFile(dir_ + "/logs/tarn-server-" + today() + "-" + kind + ".log");
}

// Each call uses a new connection and, unless a source address is given, a new address from
// NextSourceIp. It throws when nothing arrives, and it tells Read when no body is to be read.
HttpResponse ServerProcess::Send(const Request& r, const std::string& sourceIp) {
  Connection c(port_, sourceIp.empty() ? NextSourceIp() : sourceIp);
  if (!c.ok()) throw std::runtime_error("cannot connect");
  c.SendRaw(Render(r));
  auto res = c.Read(r.method == "HEAD");
  if (!res) throw std::runtime_error("no response to " + r.method + " " + r.path);
  return *res;
}

// A plain GET with the default headers.
HttpResponse ServerProcess::Get(const std::string& path, const std::string& sourceIp) {
  Request r;
  r.path = path;
  return Send(r, sourceIp);
}

}  // namespace e2e
