/*
 * A keep-alive HTTP/1.1 benchmark client on blocking loopback sockets, each bound to its own
 * source address. send() builds a request carrying the stored cookie and writes it on the kept
 * socket, which connectFrom() opens on demand. read() then parses the reply out of buf_, which
 * keeps any bytes past one reply for the next; closeFd() drops them along with the socket.
 */
#include "bench/web/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

namespace ktv::bench {

int connectFrom(std::uint16_t port, std::uint32_t source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Any recv() that waits longer than 10 s fails, so read() returns status 0 instead of blocking
  // forever.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(source);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Client::Reply Client::send(const std::string& method, const std::string& target,
                           const std::string& body) {
  // There are two attempts. A failed write or an empty reply closes the kept socket, and the next
  // pass reconnects. A failed connect returns status 0 at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0 && !connectFd()) return {};
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port_) + "\r\n";
    if (!cookie_.empty()) req += "Cookie: " + cookie_ + "\r\n";
    if (method == "POST")
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    req += "\r\n" + body;
    // MSG_NOSIGNAL makes a write to a peer that has closed fail here instead of raising SIGPIPE.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
      closeFd();
      continue;
    }
    Reply r = read();
    if (r.status == 0) {
      closeFd();
      continue;
    }
    const auto c = r.head.find("Set-Cookie: ");
    // "Set-Cookie: " is 12 characters, so the kept value runs from there up to the first ';'.
    if (c != std::string::npos) cookie_ = r.head.substr(c + 12, r.head.find(';', c) - c - 12);
    return r;
  }
  return {};
}

bool Client::connectFd() {
  fd_ = connectFrom(port_, source_);
  return fd_ >= 0;
}

void Client::closeFd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

Client::Reply Client::read() {
  Reply r;
  char chunk[16384];
  std::size_t end;
  // Reads until the blank line ending the head.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    buf_.append(chunk, std::size_t(n));
  }
  r.head = buf_.substr(0, end);
  // "HTTP/1.1 " is 9 characters, so "HTTP/1.1 404 Not Found" gives 404.
  r.status = std::atoi(r.head.c_str() + 9);
  const auto cl = r.head.find("Content-Length: ");
  // "Content-Length: " is 16 characters, and stoul stops at the '\r' after the digits. With no
  // such header the body is empty.
  const std::size_t length = cl == std::string::npos ? 0 : std::stoul(r.head.substr(cl + 16));
  while (buf_.size() < end + 4 + length) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    buf_.append(chunk, std::size_t(n));
  }
  r.body = buf_.substr(end + 4, length);
  // Only this reply's bytes are dropped. For example, with a head ending at 100 and a length of
  // 20, bytes from 124 on stay for the next read().
  buf_.erase(0, end + 4 + length);
  if (r.head.find("Connection: close") != std::string::npos) closeFd();
  return r;
}

}  // namespace ktv::bench
