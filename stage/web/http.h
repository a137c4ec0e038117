// A small, strict HTTP/1.1 reader and writer for the phone request server: GET and POST only,
// bounded request line, headers and body, no chunked bodies.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>

#include <map>
#include <string>

namespace ktv::stage::web {

inline constexpr int kMaxRequestLine = 2048;
inline constexpr int kMaxHeaderBytes = 8192;  // request line and headers together
inline constexpr int kMaxHeaders = 50;
inline constexpr int kMaxBodyBytes = 4096;

struct HttpRequest {
  QByteArray method;  // GET or POST
  QString path;       // decoded path, without the query
  QUrlQuery query;    // decoded query parameters
  std::map<std::string, QByteArray> headers;  // lower-case names; a repeated header: last one
  QByteArray body;
  bool keepAlive = true;

  QByteArray header(const std::string& lowerName) const;
};

// Reads one request at a time from a connection's bytes.
class HttpReader {
 public:
  enum class State { NeedMore, Ready, Failed };
  // Adds bytes read from the connection; returns the state after them.
  State feed(const QByteArray& bytes);
  State state() const { return state_; }
  // When Ready: the request; take() returns it and starts on the next one (bytes already read
  // beyond it stay for the next request).
  HttpRequest take();
  // When Failed: the status to answer with (400, 405, 411, 413, 414, 431, 501, 505).
  int failure() const { return failure_; }
  // Part of a request has arrived, but not all of it.
  bool partial() const { return state_ == State::NeedMore && (haveHead_ || !buffer_.isEmpty()); }

 private:
  State parse();
  State fail(int status);
  QByteArray buffer_;
  HttpRequest current_;
  bool haveHead_ = false;
  qsizetype bodyLength_ = 0;
  State state_ = State::NeedMore;
  int failure_ = 0;
};

struct HttpResponse {
  int status = 200;
  QByteArray contentType = "application/json; charset=utf-8";
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> headers;  // extra headers
};

QByteArray reasonPhrase(int status);
// The response's bytes; keepAlive false adds "Connection: close".
QByteArray serialize(const HttpResponse& r, bool keepAlive);

}  // namespace ktv::stage::web
