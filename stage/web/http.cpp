#include "stage/web/http.h"

#include <QUrl>

#include <string_view>

namespace ktv::stage::web {

QByteArray HttpRequest::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? QByteArray() : it->second;
}

HttpReader::State HttpReader::fail(int status) {
  failure_ = status;
  state_ = State::Failed;
  buffer_.clear();
  return state_;
}

HttpReader::State HttpReader::feed(const QByteArray& bytes) {
  if (state_ == State::Failed) return state_;
  buffer_.append(bytes);
  if (state_ == State::Ready) {
    // Bytes sent ahead while a request is being answered are bounded too.
    if (buffer_.size() > kMaxHeaderBytes + kMaxBodyBytes) return fail(431);
    return state_;
  }
  return state_ = parse();
}

HttpRequest HttpReader::take() {
  HttpRequest r = std::move(current_);
  current_ = HttpRequest{};
  haveHead_ = false;
  bodyLength_ = 0;
  state_ = State::NeedMore;
  if (!buffer_.isEmpty()) state_ = parse();
  return r;
}

namespace {

bool isToken(const QByteArray& s) {
  if (s.isEmpty()) return false;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

bool validHeaderValue(const QByteArray& v) {
  for (char c : v) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 32 && u != '\t') || u == 127) return false;
  }
  return true;
}

}  // namespace

HttpReader::State HttpReader::parse() {
  if (!haveHead_) {
    const qsizetype end = buffer_.indexOf("\r\n\r\n");
    if (end < 0) {
      const qsizetype firstLine = buffer_.indexOf("\r\n");
      if ((firstLine < 0 && buffer_.size() > kMaxRequestLine) || firstLine > kMaxRequestLine)
        return fail(414);
      if (buffer_.size() > kMaxHeaderBytes) return fail(431);
      return State::NeedMore;
    }
    if (end + 4 > kMaxHeaderBytes) return fail(431);
    const QByteArray head = buffer_.left(end);
    buffer_.remove(0, end + 4);
    const QList<QByteArray> lines = head.split('\n');
    // Request line: METHOD SP target SP version.
    QByteArray line = lines.first();
    if (!line.endsWith('\r') && lines.size() > 1) return fail(400);
    line.chop(line.endsWith('\r') ? 1 : 0);
    if (line.size() > kMaxRequestLine) return fail(414);
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3) return fail(400);
    const QByteArray& method = parts[0];
    const QByteArray& target = parts[1];
    const QByteArray& version = parts[2];
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
      return version.startsWith("HTTP/") ? fail(505) : fail(400);
    }
    if (!isToken(method)) return fail(400);
    if (method != "GET" && method != "POST") return fail(405);
    if (!target.startsWith('/')) return fail(400);
    for (char c : target)
      if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return fail(400);
    current_.method = method;
    const qsizetype q = target.indexOf('?');
    const QByteArray rawPath = q < 0 ? target : target.left(q);
    const QByteArray rawQuery = q < 0 ? QByteArray() : target.mid(q + 1);
    const QByteArray decodedPath = QByteArray::fromPercentEncoding(rawPath);
    const QString path = QString::fromUtf8(decodedPath);
    if (path.toUtf8() != decodedPath || decodedPath.contains('\0')) return fail(400);
    current_.path = path;
    // Parameters: '+' is a blank in a form's query.
    QByteArray qs = rawQuery;
    qs.replace('+', "%20");
    for (const QByteArray& pair : qs.split('&')) {
      if (pair.isEmpty()) continue;
      const qsizetype eq = pair.indexOf('=');
      const QByteArray k = QByteArray::fromPercentEncoding(eq < 0 ? pair : pair.left(eq));
      const QByteArray v = eq < 0 ? QByteArray() : QByteArray::fromPercentEncoding(pair.mid(eq + 1));
      const QString ks = QString::fromUtf8(k), vs = QString::fromUtf8(v);
      if (ks.toUtf8() != k || vs.toUtf8() != v) return fail(400);  // not UTF-8
      current_.query.addQueryItem(ks, vs);
    }
    // Headers.
    if (lines.size() - 1 > kMaxHeaders) return fail(431);
    for (qsizetype i = 1; i < lines.size(); ++i) {
      QByteArray h = lines[i];
      if (!h.endsWith('\r') && i + 1 < lines.size()) return fail(400);
      h.chop(h.endsWith('\r') ? 1 : 0);
      const qsizetype colon = h.indexOf(':');
      if (colon <= 0) return fail(400);
      const QByteArray name = h.left(colon);
      if (!isToken(name)) return fail(400);  // no blanks before the colon either
      const QByteArray value = h.mid(colon + 1).trimmed();
      if (!validHeaderValue(value)) return fail(400);
      current_.headers[name.toLower().toStdString()] = value;
    }
    if (version == "HTTP/1.1" && current_.header("host").isEmpty()) return fail(400);
    const QByteArray connection = current_.header("connection").toLower();
    current_.keepAlive = version == "HTTP/1.1" ? !connection.contains("close")
                                               : connection.contains("keep-alive");
    if (!current_.header("transfer-encoding").isEmpty()) return fail(501);
    const QByteArray length = current_.header("content-length");
    bodyLength_ = 0;
    if (!length.isEmpty()) {
      bool ok = false;
      for (char c : length)
        if (c < '0' || c > '9') return fail(400);
      const qlonglong n = length.size() > 9 ? kMaxBodyBytes + 1 : length.toLongLong(&ok);
      if (length.size() <= 9 && !ok) return fail(400);
      if (n > kMaxBodyBytes) return fail(413);
      bodyLength_ = qsizetype(n);
    } else if (method == "POST") {
      return fail(411);
    }
    haveHead_ = true;
  }
  if (buffer_.size() < bodyLength_) return State::NeedMore;
  current_.body = buffer_.left(bodyLength_);
  buffer_.remove(0, bodyLength_);
  return State::Ready;
}

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

QByteArray serialize(const HttpResponse& r, bool keepAlive) {
  QByteArray out;
  out.reserve(r.body.size() + 512);
  out += "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reasonPhrase(r.status) + "\r\n";
  out += "Content-Type: " + r.contentType + "\r\n";
  out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "X-Frame-Options: DENY\r\n";
  out += "Referrer-Policy: no-referrer\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

}  // namespace ktv::stage::web
