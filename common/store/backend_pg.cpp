// The store's PostgreSQL engine (libpq): one server connection per Connection.
#include <libpq-fe.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>

#include "common/store/backend.h"
#include "common/store/sql_names.h"

namespace ktv::store::detail {

namespace {

// Type numbers of the server's built-in types (fixed since the first releases).
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kNumeric = 1700;

// One line for a message: the engine's text with its line breaks and tabs as single spaces.
std::string oneLine(const char* text) {
  std::string out;
  bool space = false;
  for (const char* p = text ? text : ""; *p; ++p) {
    const char c = *p;
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      // A run of line breaks, tabs and spaces only sets a pending space, written when a further
      // character follows, so leading and trailing runs vanish: "ERROR:\n  bad\n" becomes "ERROR:
      // bad". A null text reads as empty.
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// The server cancelled the statement: it waited for a lock longer than lock_timeout
// (lock_not_available) or ran longer than statement_timeout (query_canceled).
bool timeoutState(const PGresult* res) {
  // Without a result there is no SQLSTATE, so a missing result never counts as a timeout.
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  return state && (std::string(state) == "55P03" || std::string(state) == "57014");
}

std::string resultError(PGconn* conn, const PGresult* res) {
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  // The result's primary message is preferred; when there is no result or no such field, the
  // connection's last message stands in, and an empty outcome becomes "unknown error".
  std::string m = oneLine(primary ? primary : PQerrorMessage(conn));
  if (m.empty()) return "unknown error";
  // A right the login lacks: say whose, in the venue's words (the server's words follow).
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  // The login's name comes from PQuser, and a null name prints as nothing. The wrapped message
  // keeps the server's own words inside the parentheses.
  if (state && std::string(state) == "42501") {
    const char* user = PQuser(conn);
    m = std::string("没有权限：服务器账号 ") + (user ? user : "") + " 不能这样做（" + m + "）";
  } else if (timeoutState(res)) {
    m = "服务器等候超时，没有做成（" + m + "）";
  }
  return m;
}

// '?' and '?N' placeholders as the server numbers them ($1, $N), outside quoted text, quoted
// names and comments. `count` gets the number of values the statement takes.
std::string numberPlaceholders(const std::string& sql, int& count) {
  // Explicit numbers do not advance the counter for plain '?': "a = ? AND b = ?3 AND c = ?"
  // becomes "$1", "$3" and "$2", and count is 3. So count is the highest number used, not how many
  // marks there are; a statement using only "?2" takes two values, and value 1 stays NULL unless
  // bound.
  std::string out;
  out.reserve(sql.size() + 16);
  int next = 0;
  count = 0;
  const std::size_t n = sql.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = sql[i];
    // Quoted text is copied untouched up to the matching quote. A doubled quote ('it''s') closes
    // one run and opens the next, so it is still copied as is. An unmatched quote copies the rest
    // of the statement.
    if (c == '\'' || c == '"') {
      const std::size_t end = sql.find(c, i + 1);
      const std::size_t stop = end == std::string::npos ? n : end + 1;
      out.append(sql, i, stop - i);
      i = stop - 1;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      const std::size_t end = sql.find('\n', i);
      const std::size_t stop = end == std::string::npos ? n : end;
      out.append(sql, i, stop - i);
      i = stop - 1;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const std::size_t end = sql.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? n : end + 2;
      out.append(sql, i, stop - i);
      i = stop - 1;
    } else if (c == '?') {
      std::size_t j = i + 1;
      while (j < n && sql[j] >= '0' && sql[j] <= '9') ++j;
      int number = 0;
      if (j > i + 1) {
        // Only the digits after '?' are read, so "?12" becomes "$12".
        std::from_chars(sql.data() + i + 1, sql.data() + j, number);
      } else {
        number = ++next;
      }
      if (number > count) count = number;
      out += "$" + std::to_string(number);
      i = j - 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Makes a dropped connection again before a statement runs; "" when it is up.
class Reconnecting {
 public:
  // PgBackend implements this for its cursors. step() calls ensureConnected before the statement
  // is sent and ran after it, even on failure, so the owner follows the transaction state and
  // notices a broken connection.
  virtual std::string ensureConnected() = 0;
  virtual void ran() = 0;  // a statement ran: the transaction state it left is noted

 protected:
  // The destructor is protected and not virtual: a cursor holds a plain pointer to its owner and
  // never deletes it.
  ~Reconnecting() = default;
};

// Values are sent as text. Each slot holds an optional string, and an empty optional is SQL NULL.
// The first step() runs the whole statement, and later calls walk the buffered result one row at a
// time.
class PgCursor final : public Cursor {
 public:
  PgCursor(PGconn* conn, std::string sql, Reconnecting* owner = nullptr)
      : conn_(conn), owner_(owner) {
    // params_ is the count from numberPlaceholders; every slot starts empty, that is NULL, until
    // bound.
    sql_ = numberPlaceholders(sql, params_);
    values_.resize(static_cast<std::size_t>(params_));
  }
  ~PgCursor() override { PQclear(res_); }

  int parameterCount() const override { return params_; }

  // A monostate binds NULL, an integer binds its decimal text, and anything else is taken as a
  // string.
  void bind(int i, const Value& v) override {
    if (std::holds_alternative<std::monostate>(v))
      slot(i).reset();
    else if (auto n = std::get_if<std::int64_t>(&v))
      slot(i) = std::to_string(*n);
    else
      slot(i) = std::get<std::string>(v);
  }
  void bindText(int i, std::string_view v) override { slot(i) = std::string(v); }
  void bindReal(int i, double v) override {
    char buf[40];
    // Seventeen significant digits are enough for the server to read back the same double. Forty
    // bytes hold the longest such text.
    const int len = std::snprintf(buf, sizeof buf, "%.17g", v);
    slot(i) = std::string(buf, static_cast<std::size_t>(len));
  }

  StepResult step() override {
    // res_ is null before the first run, after reset() and after a failure, so the next step()
    // runs the statement again with the values still bound.
    if (!res_) {
      if (owner_) {
        if (std::string why = owner_->ensureConnected(); !why.empty()) {
          error_ = std::move(why);
          return StepResult::Failed;
        }
      }
      std::vector<const char*> values(values_.size());
      std::vector<int> lengths(values_.size());
      for (std::size_t k = 0; k < values_.size(); ++k) {
        values[k] = values_[k] ? values_[k]->c_str() : nullptr;
        lengths[k] = values_[k] ? static_cast<int>(values_[k]->size()) : 0;
      }
      // With no parameter types the server infers them. The null formats array and the final 0
      // mean every value and every result column is text, which is why the accessors below parse
      // text.
      res_ = PQexecParams(conn_, sql_.c_str(), params_, nullptr, values.data(), lengths.data(),
                          nullptr, 0);
      // ran() comes before the status check, so a connection that broke during the statement is
      // recorded even when step() then fails.
      if (owner_) owner_->ran();
      const ExecStatusType st = res_ ? PQresultStatus(res_) : PGRES_FATAL_ERROR;
      timedOut_ = false;
      // Only rows or a completed command count as success; the failed result is freed, and error()
      // and timedOut() keep what it said.
      if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
        error_ = resultError(conn_, res_);
        timedOut_ = timeoutState(res_);
        PQclear(res_);
        res_ = nullptr;
        return StepResult::Failed;
      }
      // An empty count (a command that reports none) gives 0 changes.
      const char* tuples = PQcmdTuples(res_);
      changes_ = tuples && *tuples ? std::atoll(tuples) : 0;
      rows_ = PQntuples(res_);
      row_ = -1;
    }
    // After the last row, row_ is pinned at rows_, so onRow() is false and every further step()
    // returns Done until reset().
    if (row_ + 1 < rows_) {
      ++row_;
      return StepResult::Row;
    }
    row_ = rows_;
    return StepResult::Done;
  }
  // The bound values in values_ stay, so reset() followed by step() reruns the statement with the
  // same values.
  void reset() override {
    PQclear(res_);
    res_ = nullptr;
  }
  const std::string& error() const override { return error_; }
  bool timedOut() const override { return timedOut_; }

  int columnCount() const override { return res_ ? PQnfields(res_) : 0; }
  std::string columnName(int col) const override {
    const char* n = res_ ? PQfname(res_, col) : nullptr;
    return n ? n : "";
  }
  // numeric is not counted as whole here, although type() may call a particular numeric value Int.
  bool columnWholeNumber(int col) const override {
    const Oid t = res_ ? PQftype(res_, col) : 0;
    return t == kInt2 || t == kInt4 || t == kInt8 || t == kBool || t == kOid;
  }
  CellType type(int col) const override {
    if (!onRow() || PQgetisnull(res_, row_, col)) return CellType::Null;
    switch (PQftype(res_, col)) {
      case kInt2: case kInt4: case kInt8: case kBool: case kOid:
        return CellType::Int;
      case kFloat4: case kFloat8:
        return CellType::Real;
      // The decision is per value: "12" is Int; "12.50", "1e5" and "NaN" are Real.
      case kNumeric: {  // sums and counts: whole numbers read as such
        const std::string_view t = textAt(col);
        return t.find_first_of(".eEN") == std::string_view::npos ? CellType::Int : CellType::Real;
      }
      default:
        return CellType::Text;
    }
  }
  std::int64_t intAt(int col) const override {
    const std::string_view t = textAt(col);
    // The server writes booleans as "t" or "f".
    if (res_ && PQftype(res_, col) == kBool) return t == "t" ? 1 : 0;
    std::int64_t v = 0;
    // from_chars stops at the first character that is not a digit, so "2.9" reads as 2. Only text
    // that does not begin with a whole number, such as a NULL cell's empty text, goes through
    // realAt, which gives 0 for it.
    if (std::from_chars(t.data(), t.data() + t.size(), v).ec != std::errc())
      return static_cast<std::int64_t>(realAt(col));
    return v;
  }
  double realAt(int col) const override {
    const std::string_view t = textAt(col);
    double v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
  }
  std::string_view textAt(int col) const override {
    // The view points into res_, so it stays valid only until reset(), the next failed run or the
    // cursor's destruction.
    if (!onRow()) return {};
    return std::string_view(PQgetvalue(res_, row_, col),
                            static_cast<std::size_t>(PQgetlength(res_, row_, col)));
  }
  std::int64_t changes() const override { return changes_; }

 private:
  std::optional<std::string>& slot(int i) {
    // Positions are 1-based, as in Cursor::bind. A position beyond the statement's highest
    // placeholder number throws instead of being ignored.
    if (i < 1 || i > params_)
      throw Error("no value number " + std::to_string(i) + " in this statement");
    return values_[static_cast<std::size_t>(i - 1)];
  }
  bool onRow() const { return res_ && row_ >= 0 && row_ < rows_; }

  PGconn* conn_;
  Reconnecting* owner_;
  std::string sql_;
  int params_ = 0;
  std::vector<std::optional<std::string>> values_;
  PGresult* res_ = nullptr;
  int rows_ = 0, row_ = -1;
  std::int64_t changes_ = 0;
  std::string error_;
  bool timedOut_ = false;
};

// This notice processor drops the server's notices, which libpq would otherwise print to stderr.
void quiet(void*, const char*) {}

}  // namespace

// A zero or negative setting is sent as 0, which turns that server limit off. For example,
// statementMs 5000 and lockMs -1 give "SET statement_timeout = 5000; SET lock_timeout = 0; ...".
std::string timeoutsSql(const ServerTimeouts& t) {
  auto ms = [](int v) { return std::to_string(v > 0 ? v : 0); };
  return "SET statement_timeout = " + ms(t.statementMs) + "; SET lock_timeout = " + ms(t.lockMs) +
         "; SET idle_in_transaction_session_timeout = " + ms(t.idleInTransactionMs) + ";";
}

namespace {

// What a connection is told after it connects, the first time and after every reconnection.
std::string setupSql(const ServerAddress& address) {
  // For room 7 the search path is "room_7, venue", so unqualified names find the room's tables
  // before the venue's; room 0 searches venue only.
  const std::string room = address.room > 0 ? "room_" + std::to_string(address.room) : "";
  std::string sql = timeoutsSql(address.timeouts);
  sql += " SET search_path TO " + (room.empty() ? "" : room + ", ") + "venue;";
  for (const std::string& channel : address.channels) {
    // Channel names are pasted unquoted into LISTEN, so each must be a plain identifier. Otherwise
    // the whole setup is refused.
    if (!isIdentifier(channel)) throw Error("通知频道名 \"" + channel + "\" 不对");
    sql += " LISTEN " + channel + ";";
  }
  return sql;
}

// A single object serves as the Backend and as the Reconnecting owner of its cursors. Its three
// flags order recovery: a break inside a transaction is held as lostTransaction_ until the caller
// ends it, and only then is the connection made again, with setup rerun before any statement.
class PgBackend final : public Backend, public Reconnecting {
 public:
  PgBackend(PGconn* conn, std::string name, std::string setup)
      : conn_(conn), name_(std::move(name)), setup_(std::move(setup)) {
    PQsetNoticeProcessor(conn_, quiet, nullptr);
  }
  ~PgBackend() override { PQfinish(conn_); }

  StoreKind kind() const override { return StoreKind::Server; }

  // A server statement is never refused here: faults surface from step(), and the error argument
  // stays untouched.
  std::unique_ptr<Cursor> prepare(const std::string& sql, std::string&, bool) override {
    return std::make_unique<PgCursor>(conn_, sql, this);
  }

  std::string exec(const std::string& sql) override {
    // The caller's ROLLBACK after a break is answered without the server: the flag is cleared and
    // the loss is reported. The next statement then reconnects.
    if (sql == "ROLLBACK" && lostTransaction_) {
      lostTransaction_ = false;  // it went with the connection
      return lostMessage();
    }
    if (std::string why = ensureConnected(); !why.empty()) return why;
    PGresult* res = PQexec(conn_, sql.c_str());
    ran();
    const ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    std::string error;
    // Both statuses count as success, since exec may run statements that return rows.
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) error = resultError(conn_, res);
    PQclear(res);
    return error;
  }

  // The COPY has to answer COPY_IN before data is sent. After PQputCopyEnd, every result must be
  // read until PQgetResult gives null before the connection takes another statement, so the loop
  // runs even after an error.
  std::string copyIn(const std::string& copySql, const std::string& data) override {
    if (std::string why = ensureConnected(); !why.empty()) return why;
    PGresult* res = PQexec(conn_, copySql.c_str());
    if (!res || PQresultStatus(res) != PGRES_COPY_IN) {
      std::string error = resultError(conn_, res);
      PQclear(res);
      ran();
      return error;
    }
    PQclear(res);
    std::string error;
    if (PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) != 1)
      error = resultError(conn_, nullptr);
    // Ending the copy with a message makes the server fail the COPY, so rows that were only partly
    // sent are not stored.
    if (PQputCopyEnd(conn_, error.empty() ? nullptr : "the rows could not be sent") != 1 &&
        error.empty())
      error = resultError(conn_, nullptr);
    while (PGresult* r = PQgetResult(conn_)) {
      if (PQresultStatus(r) != PGRES_COMMAND_OK && error.empty()) error = resultError(conn_, r);
      PQclear(r);
    }
    ran();
    return error;
  }

  bool inTransaction() const override {
    // Reporting a transaction keeps the caller ending it, and the ROLLBACK through exec clears the
    // flag.
    if (lostTransaction_) return true;  // until the caller ends it
    const PGTransactionStatusType t = PQtransactionStatus(conn_);
    return t == PQTRANS_INTRANS || t == PQTRANS_INERROR || t == PQTRANS_ACTIVE;
  }

  std::string commit() override {
    if (lostTransaction_ || PQstatus(conn_) == CONNECTION_BAD) {
      // Never taken for committed: a COMMIT on a new connection would find nothing to commit.
      lostTransaction_ = false;
      return lostMessage();
    }
    // In a failed transaction the server would turn COMMIT into a rollback. Instead, the rollback
    // is done here and reported as a failure.
    if (PQtransactionStatus(conn_) == PQTRANS_INERROR) {
      exec("ROLLBACK");
      return "an earlier statement failed, everything since the transaction began was rolled back";
    }
    PGresult* res = PQexec(conn_, "COMMIT");
    ran();
    const ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    std::string error;
    // A COMMIT that succeeds at the protocol level can still report "ROLLBACK" as its command
    // status, and that is treated as a failure.
    if (st != PGRES_COMMAND_OK)
      error = resultError(conn_, res);
    else if (std::string(PQcmdStatus(res)) != "COMMIT")
      error = "the server rolled the transaction back";
    PQclear(res);
    return error;
  }

  // The version rises by one for each notification from another connection. drain() throws when
  // the connection is down.
  std::int64_t dataVersion() override {
    drain();
    return version_;
  }

  bool hasTable(const std::string& name) override {
    // to_regclass yields NULL for an unknown name instead of raising an error, and the boolean is
    // read through intAt as 1 or 0.
    PgCursor c(conn_, "SELECT to_regclass(?) IS NOT NULL", this);
    c.bindText(1, name);
    if (c.step() != StepResult::Row) throw Error(c.error() + " (" + name_ + ")");
    return c.intAt(0) != 0;
  }

  std::vector<Notification> pollNotifications() override {
    drain();
    std::vector<Notification> out(pending_.begin(), pending_.end());
    pending_.clear();
    return out;
  }

  int socketDescriptor() const override { return PQsocket(conn_); }

  // A connection that is up but not yet set up again counts as lost too.
  bool lost() const override {
    return lostTransaction_ || needsSetup_ || PQstatus(conn_) == CONNECTION_BAD;
  }

  bool reconnect() override {
    if (lostTransaction_) return false;  // its owner ends the transaction first
    // When the connection is up, only a pending setup is redone.
    if (PQstatus(conn_) != CONNECTION_BAD) return !needsSetup_ || setUpAgain().empty();
    return connectAgain().empty();
  }

  // Runs the setup on a connection just made; "" when done.
  std::string setUp() {
    PGresult* res = PQexec(conn_, setup_.c_str());
    const ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    std::string error;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) error = resultError(conn_, res);
    PQclear(res);
    return error;
  }

 private:
  std::string lostMessage() const {
    return "与服务器 " + name_ + " 的连接断开，事务未完成（已回滚）";
  }

  // The order matters. A lost transaction fails every statement until it is ended, so nothing
  // meant for that transaction runs on a new connection outside it.
  std::string ensureConnected() override {
    if (lostTransaction_) return lostMessage();
    if (PQstatus(conn_) != CONNECTION_BAD) return needsSetup_ ? setUpAgain() : std::string();
    if (inTransaction_) {
      // The transaction went with the connection: its statements fail until it is ended, so
      // nothing after the break runs outside it.
      inTransaction_ = false;
      lostTransaction_ = true;
      return lostMessage();
    }
    return connectAgain();
  }

  // On a broken connection the status is PQTRANS_UNKNOWN, so inTransaction_ keeps its earlier
  // value, and the next check turns a break inside a transaction into lostTransaction_.
  void ran() override {
    const PGTransactionStatusType t = PQtransactionStatus(conn_);
    if (t != PQTRANS_UNKNOWN) inTransaction_ = t == PQTRANS_INTRANS || t == PQTRANS_INERROR;
    if (PQstatus(conn_) == CONNECTION_BAD && inTransaction_) {
      inTransaction_ = false;
      lostTransaction_ = true;
    }
  }

  std::string connectAgain() {
    // PQreset reconnects with the same parameters, but session settings (timeouts, search path,
    // LISTEN) are gone, hence needsSetup_.
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK)
      return "与服务器 " + name_ + " 的连接断开：" + oneLine(PQerrorMessage(conn_));
    PQsetNoticeProcessor(conn_, quiet, nullptr);
    inTransaction_ = false;
    // needsSetup_ is set before setup runs, so a failed setup is tried again by the next
    // ensureConnected.
    needsSetup_ = true;
    return setUpAgain();
  }

  // A connection made again is of no use before its search path and channels are set.
  std::string setUpAgain() {
    if (std::string why = setUp(); !why.empty())
      return "与服务器 " + name_ + " 的连接断开：" + why;
    needsSetup_ = false;
    return {};
  }

  // Takes in what the server sent; each notification from another connection counts.
  void drain() {
    if (PQstatus(conn_) == CONNECTION_BAD || !PQconsumeInput(conn_))
      throw Error("与服务器 " + name_ + " 的连接断开：" + oneLine(PQerrorMessage(conn_)));
    // Notifications this session sent itself carry its own backend PID and are skipped.
    const int self = PQbackendPID(conn_);
    while (PGnotify* n = PQnotifies(conn_)) {
      if (n->be_pid != self) {
        ++version_;
        pending_.push_back({n->relname ? n->relname : "", n->extra ? n->extra : ""});
        // Nobody reading them: keep the latest only.
        if (pending_.size() > 1000) pending_.pop_front();
      }
      PQfreemem(n);
    }
    // The server's last words (it is shutting down) come before the connection closes.
    if (PQstatus(conn_) == CONNECTION_BAD)
      throw Error("与服务器 " + name_ + " 的连接断开：" + oneLine(PQerrorMessage(conn_)));
  }

  PGconn* conn_;
  std::string name_;
  std::string setup_;
  bool inTransaction_ = false;    // as the last statement left it
  bool needsSetup_ = false;       // made again, search path and channels not yet set
  bool lostTransaction_ = false;  // the connection broke inside a transaction not yet ended
  // This counts notifications from other connections only; dataVersion() returns it.
  std::int64_t version_ = 0;
  std::deque<Notification> pending_;
};

// Owns the option array that libpq parsed and frees it on every path, including throws.
struct Options {
  PQconninfoOption* opts = nullptr;
  ~Options() { PQconninfoFree(opts); }
};

// libpq quotes what it could not read, which may be the whole address and its password: a quoted
// part stays only when it is a plain name (an option's name).
std::string withoutQuotedAddress(const std::string& why) {
  // A quoted part survives only when it is an identifier. For example, `missing "=" after "host=x
  // password=y"` becomes `missing "…" after "…"`, while `invalid connection option "passwrd"` is
  // kept whole.
  std::string out;
  std::size_t i = 0;
  while (i < why.size()) {
    const std::size_t open = why.find('"', i);
    if (open == std::string::npos) break;
    const std::size_t close = why.find('"', open + 1);
    if (close == std::string::npos) break;
    const std::string inner = why.substr(open + 1, close - open - 1);
    out.append(why, i, open - i);
    out += isIdentifier(inner) ? "\"" + inner + "\"" : std::string("\"…\"");
    i = close + 1;
  }
  // An opening quote without a close cuts the text there and ends it with "…".
  if (i < why.size() && why.find('"', i) != std::string::npos)
    out += why.substr(i, why.find('"', i) - i) + "…";
  else
    out.append(why, i, std::string::npos);
  return out;
}

// Reads an address; Error (without the address itself, which may hold a password) when it
// cannot be read.
void parseAddress(const std::string& conninfo, Options& o) {
  char* err = nullptr;
  o.opts = PQconninfoParse(conninfo.c_str(), &err);
  if (!o.opts) {
    // err can be null when libpq ran out of memory; otherwise it is freed after its text is taken.
    std::string why = withoutQuotedAddress(oneLine(err ? err : "out of memory"));
    PQfreemem(err);
    throw Error("服务器地址不对：" + why);
  }
}

// Returns the option's value, or null when the option is unknown or unset.
const char* optionValue(const Options& o, const char* key) {
  for (PQconninfoOption* p = o.opts; p && p->keyword; ++p)
    if (std::string(p->keyword) == key) return p->val;
  return nullptr;
}

// Missing parts print as libpq's defaults, localhost and 5432; a missing database prints as empty.
std::string nameOf(const char* host, const char* port, const char* db) {
  std::string h = host && *host ? host : "localhost";
  return h + ":" + (port && *port ? port : "5432") + "/" + (db && *db ? db : "");
}

}  // namespace

bool serverAddressHasPassword(const std::string& conninfo) {
  Options o;
  parseAddress(conninfo, o);
  // The client key's password is a password too.
  for (const char* key : {"password", "sslpassword"}) {
    const char* p = optionValue(o, key);
    if (p && *p) return true;
  }
  return false;
}

std::string printableServerName(const std::string& conninfo) {
  Options o;
  parseAddress(conninfo, o);
  const char* db = optionValue(o, "dbname");
  const char* user = optionValue(o, "user");
  // Without a dbname, libpq uses the user name as the database name, so the printable name does
  // too.
  return nameOf(optionValue(o, "host"), optionValue(o, "port"), db && *db ? db : user);
}

std::string serverAddressWithUser(const std::string& conninfo, const std::string& user) {
  Options o;
  parseAddress(conninfo, o);
  std::string out;
  for (PQconninfoOption* p = o.opts; p && p->keyword; ++p) {
    if (!p->val || std::string(p->keyword) == "user") continue;
    std::string value;
    for (const char* c = p->val; *c; ++c) {
      // Values are single-quoted, with backslash and quote escaped, as conninfo requires. user is
      // appended unquoted because it must be a plain identifier.
      if (*c == '\\' || *c == '\'') value += '\\';
      value += *c;
    }
    out += std::string(p->keyword) + "='" + value + "' ";
  }
  return out + "user=" + user;
}

std::unique_ptr<Backend> connectServer(const ServerAddress& address, bool requireSchema,
                                       std::string& printableName) {
  // Room 0 means no room. Any other room must be 1 to 999, the rooms that get a "room_N" schema on
  // the search path.
  if (address.room < 0 || address.room > 999)
    throw Error("包房号 " + std::to_string(address.room) + " 不对：应为 1 到 999（0 表示不属于包房）");
  Options o;
  parseAddress(address.conninfo, o);
  printableName = printableServerName(address.conninfo);
  std::vector<const char*> keys, values;
  // A default is added only when the address leaves that option unset or empty.
  auto set = [&](const char* key, const char* value) {
    if (optionValue(o, key) && *optionValue(o, key)) return;  // the address says otherwise
    keys.push_back(key);
    values.push_back(value);
  };
  // The address's own options go first, and options without a value are skipped.
  for (PQconninfoOption* p = o.opts; p && p->keyword; ++p) {
    if (!p->val || !*p->val) continue;
    keys.push_back(p->keyword);
    values.push_back(p->val);
  }
  // A pulled cable is noticed within 10 + 3 × 5 s.
  set("keepalives", "1");
  set("keepalives_idle", "10");
  set("keepalives_interval", "5");
  set("keepalives_count", "3");
  const std::string timeout = std::to_string(address.connectTimeout > 0 ? address.connectTimeout : 10);
  set("connect_timeout", timeout.c_str());
  set("application_name", address.applicationName.c_str());
  // Appended after everything else, so it overrides any client_encoding in the address and the
  // server always sends UTF-8.
  keys.push_back("client_encoding");
  values.push_back("UTF8");
  // Both arrays end in null, as PQconnectdbParams requires. The final 0 keeps dbname from being
  // read as a whole address.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (!conn) throw Error("无法连接服务器 " + printableName + "：out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    // On failure the name is rebuilt from what libpq actually tried, with its defaults filled in.
    printableName = nameOf(PQhost(conn), PQport(conn), PQdb(conn));
    std::string why = oneLine(PQerrorMessage(conn));
    PQfinish(conn);
    throw Error("无法连接服务器 " + printableName + "：" + why);
  }
  printableName = nameOf(PQhost(conn), PQport(conn), PQdb(conn));
  std::string setup;
  // setupSql throws on a bad channel name, and the connection is closed before that error passes
  // on.
  try {
    setup = setupSql(address);
  } catch (...) {
    PQfinish(conn);
    throw;
  }
  // From here the backend owns the connection, so a throw below closes it through the backend's
  // destructor.
  auto backend = std::make_unique<PgBackend>(conn, printableName, setup);
  const std::string room = address.room > 0 ? "room_" + std::to_string(address.room) : "";
  if (std::string why = backend->setUp(); !why.empty())
    throw Error("无法连接服务器 " + printableName + "：" + why);
  // With requireSchema, the venue's song table must exist, and so must the room's queue table when
  // a room is given; each missing table gives its own message naming the command to run.
  if (requireSchema) {
    if (!backend->hasTable("venue.song_lib"))
      throw Error("服务器数据库 " + printableName + " 没有歌曲库表（请先运行 venue server init）");
    if (!room.empty() && !backend->hasTable(room + ".song_queue"))
      throw Error("服务器数据库 " + printableName + " 没有 " + std::to_string(address.room) +
                  " 号包房的表（请先运行 venue join）");
  }
  return backend;
}

}  // namespace ktv::store::detail
