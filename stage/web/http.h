// Requests and answers as the phone request server's routes see them. The messages themselves
// are read and written by Boost.Beast (stage/web/connections.cpp); what stays here is the
// server's own strictness about the request target: percent escapes must be whole and the text
// UTF-8, or the request is refused.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ktv::stage::web {

inline constexpr int kMaxRequestLine = 2048;
inline constexpr int kMaxHeaderBytes = 8192;  // request line and headers together
inline constexpr int kMaxHeaders = 50;
inline constexpr int kMaxBodyBytes = 4096;

struct HttpRequest {
  QByteArray method;  // GET or POST
  QString path;       // decoded path, without the query
  QList<QPair<QString, QString>> query;  // decoded query parameters, in order
  std::map<std::string, QByteArray> headers;  // lower-case names; a repeated header: last one
  QByteArray body;
  bool keepAlive = true;

  QByteArray header(const std::string& lowerName) const;
  bool hasParam(const QString& name) const;
  QString param(const QString& name) const;  // the first one of this name ("" when none)
};

struct HttpResponse {
  int status = 200;
  QByteArray contentType = "application/json; charset=utf-8";
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> headers;  // extra headers
  bool close = false;  // the connection ends after this answer, whatever the request asked
};

// Percent-decodes a path or a query component: every '%' must begin two hex digits and the
// result must be UTF-8 without NUL; nothing when it is not. plusIsBlank: a form query's '+'.
std::optional<QString> decodeComponent(std::string_view raw, bool plusIsBlank);
// Splits a request target ("/path?query") into its decoded path and parameters; false when the
// target is not one this server takes (see decodeComponent; it must begin with '/').
bool decodeTarget(std::string_view target, QString& path,
                  QList<QPair<QString, QString>>& query);

}  // namespace ktv::stage::web
