/*
 * Serves canned HTTP answers from a background thread, so that the code under test talks to a real
 * socket. A test stores a Route under a path, builds the address with url(), and can later ask
 * requests() how often the path was fetched. The thread takes one connection at a time, reads the
 * request head, copies the matching Route and sends it with the faults set there. The mutex guards
 * the route and hit maps, which both threads use.
 */
#pragma once
// A small HTTP/1.0 server on 127.0.0.1 for the updater's tests: fixed bodies
// by path, and the misbehaviours a real server may show (no length, a stall,
// a cut-off body, redirects).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace update_test {

struct Route {
  Route(std::string b = {}, int s = 200) : body(std::move(b)), status(s) {}
  std::string body;
  int status = 200;
  bool send_length = true;
  size_t stall_after = std::string::npos;  // send this much, then nothing more
  size_t cut_after = std::string::npos;    // send this much, then close (length as if whole)
  std::string location;                    // a redirect's target
};

class HttpServer {
 public:
  HttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The bind left the port at 0, so the kernel picked a free one; it is read back here for
    // url().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket is closed, or it could poll a closed descriptor. The 50
  // ms polls let it notice stop_.
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  void set(const std::string& path, Route r) {
    std::lock_guard<std::mutex> l(mu_);
    routes_[path] = std::move(r);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    return hits_[path];
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, size_t(n));
    }
    // "GET /a HTTP/1.1" gives sp1 = 3 and sp2 = 6, so the path is substr(4, 2), "/a".
    size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    Route r;
    bool found = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      ++hits_[path];
      if (auto it = routes_.find(path); it != routes_.end()) {
        r = it->second;
        found = true;
      }
    }
    if (!found) r = Route{"not found", 404};
    std::string head = "HTTP/1.0 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    if (r.send_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    head += "\r\n";
    if (!send_all(c, head)) return;
    // npos is the largest size_t, so an unset limit does not count: a 300-byte body with
    // stall_after 100 sends 100. With cut_after the function then returns, and serve() closes the
    // connection short of the stated length.
    size_t n = std::min({r.body.size(), r.stall_after, r.cut_after});
    if (!send_all(c, r.body.substr(0, n))) return;
    if (r.stall_after != std::string::npos) {
      // Hold the connection open, sending nothing, until the client gives up.
      while (!stop_) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          if (::recv(c, buf, sizeof buf, 0) <= 0) return;
        }
      }
    }
  }

  static bool send_all(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE, which would end the test process.
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::thread thread_;
};

}  // namespace update_test
