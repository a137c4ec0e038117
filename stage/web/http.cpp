/*
 * Decodes a request target into a path and query pairs and answers lookups on a parsed request.
 * decodeTarget splits at the first '?', then at each '&' and '='. decodeComponent percent-decodes
 * each piece and refuses it unless it is UTF-8 without NUL.
 */
#include "stage/web/http.h"

namespace ktv::stage::web {

// lowerName must be lowercase, as deliver stores names; empty when absent.
QByteArray HttpRequest::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? QByteArray() : it->second;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Example: "a+b%41" gives "a bA" with plusIsBlank and "a+bA" without; "%4" or "%zz" give nullopt.
std::optional<QString> decodeComponent(std::string_view raw, bool plusIsBlank) {
  QByteArray out;
  out.reserve(qsizetype(raw.size()));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '%') {
      const int hi = i + 1 < raw.size() ? hexValue(raw[i + 1]) : -1;
      const int lo = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.append(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.append(' ');
    } else {
      out.append(c);
    }
  }
  if (out.contains('\0')) return std::nullopt;
  const QString text = QString::fromUtf8(out);
  if (text.toUtf8() != out) return std::nullopt;  // not UTF-8
  return text;
}

bool HttpRequest::hasParam(const QString& name) const {
  for (const auto& [k, v] : query)
    if (k == name) return true;
  return false;
}

// The first value under name; empty both when absent and when empty, which hasParam tells apart.
QString HttpRequest::param(const QString& name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return {};
}

// Example: "/a%20b?x=1&&y" gives path "/a b" and query (x, "1"), (y, ""); '+' stays literal in the
// path.
bool decodeTarget(std::string_view target, QString& path, QList<QPair<QString, QString>>& query) {
  if (target.empty() || target.front() != '/') return false;
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return false;
  const std::size_t q = target.find('?');
  const std::optional<QString> p = decodeComponent(target.substr(0, q), false);
  if (!p) return false;
  path = *p;
  query.clear();
  if (q == std::string_view::npos) return true;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::optional<QString> k = decodeComponent(pair.substr(0, eq), true);
    const std::optional<QString> v =
        eq == std::string_view::npos ? std::optional<QString>(QString())
                                     : decodeComponent(pair.substr(eq + 1), true);
    if (!k || !v) return false;
    query.append({*k, *v});
  }
  return true;
}

}  // namespace ktv::stage::web
