// The phones of the web benchmarks: a keep-alive HTTP client on blocking sockets, each from a
// source address of its own in 127.0.0.0/8 (the server counts connections per address).
#pragma once

#include <cstdint>
#include <string>

namespace ktv::bench {

// A socket connected to 127.0.0.1:port from `source` (receives time out after 10 s); -1 when it
// cannot be made.
int connectFrom(std::uint16_t port, std::uint32_t source);

class Client {
 public:
  Client(std::uint16_t port, std::uint32_t source) : port_(port), source_(source) {}
  ~Client() { closeFd(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  struct Reply {
    int status = 0;  // 0: no answer
    std::string head, body;
  };
  // One request (a POST's body as JSON), tried again once on a fresh connection when the kept
  // one was closed. The session cookie a reply sets is sent from then on.
  Reply send(const std::string& method, const std::string& target, const std::string& body = {});
  const std::string& cookie() const { return cookie_; }

 private:
  bool connectFd();
  void closeFd();
  Reply read();
  std::uint16_t port_;
  std::uint32_t source_;
  int fd_ = -1;
  std::string cookie_, buf_;
};

}  // namespace ktv::bench
