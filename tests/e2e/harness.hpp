#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body = {};
  bool closed = false;  // the server closed the connection after the answer

  std::string Header(const std::string& name) const;
};

// A blocking HTTP/1.1 client over one TCP connection, optionally bound to a chosen
// loopback source address so that tests can stay under the per-address limit.
class Connection {
 public:
  Connection(int port, const std::string& sourceIp = "127.0.0.1");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  void SendRaw(const std::string& bytes);
  // Reads one response; `head` for answers to HEAD (no body is read).
  std::optional<HttpResponse> Read(bool head = false,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer has closed the connection (reads EOF) within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  bool fill(std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string buf_;
};

struct Request {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  bool defaultHeaders = true;  // Host, User-Agent, Content-Type for bodies, Content-Length
};

std::string Render(const Request& r);

// A fresh source address per call: 127.x.y.z walks through the loopback range.
std::string NextSourceIp();

// The real server binary running in its own temporary directory.
class ServerProcess {
 public:
  explicit ServerProcess(std::map<std::string, std::string> env = {}, bool waitReady = true);
  ~ServerProcess();

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  // Waits for the process to end and returns its exit status (or -signal).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string Stdout() const;
  std::string Stderr() const;
  // Contents of logs/tarn-server-<date>-<kind>.log.
  std::string Log(const std::string& kind) const;

  HttpResponse Send(const Request& r, const std::string& sourceIp = "");
  HttpResponse Get(const std::string& path, const std::string& sourceIp = "");

 private:
  void launch(const std::map<std::string, std::string>& env);
  bool awaitListening();
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int exitStatus_ = 0;
  bool exited_ = false;
};

int FreePort();
std::string ReadFile(const std::string& path);

}  // namespace e2e
