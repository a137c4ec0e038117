// How long a server connection waits: the bulk work's longer statements, and strong table locks
// that fail naming whoever holds them instead of waiting behind them.
#include <string>
#include <vector>

#include "common/store/backend.h"
#include "common/store/dialect.h"
#include "common/store/sql_names.h"
#include "common/store/statement.h"
#include "common/store/store.h"

namespace ktv::store {

namespace {

ServerTimeouts longTimeouts(const ServerTimeouts& own) {
  ServerTimeouts t = own;
  t.statementMs = kLongStatementMs;
  t.idleInTransactionMs = kLongStatementMs;
  return t;
}

// "venue.song_lib" or "song_lib", each part a plain identifier, quoted.
std::string quotedTable(const std::string& name) {
  const auto dot = name.find('.');
  const std::string schema = dot == std::string::npos ? "" : name.substr(0, dot);
  const std::string table = dot == std::string::npos ? name : name.substr(dot + 1);
  if ((dot != std::string::npos && !detail::isIdentifier(schema)) || !detail::isIdentifier(table))
    throw Error("not a table name: " + name);
  return (schema.empty() ? "" : detail::quoteName(schema) + ".") + detail::quoteName(table);
}

void execOrThrow(Connection& c, const std::string& sql) {
  if (const std::string why = c.backend().exec(sql); !why.empty())
    throw Error("服务器 " + c.path() + "：" + why);
}

// The other sessions that hold a lock on one of the tables that the lock asked for conflicts
// with, each with the tables it holds: "「program」（账号 login，服务器进程 pid）占用着 table, ...",
// joined.
std::string holders(Connection& c, const std::vector<std::string>& tables, TableLock lock) {
  std::string names = "{";
  for (std::size_t i = 0; i < tables.size(); ++i) names += (i ? "," : "") + tables[i];
  names += "}";
  Statement s(c,
              "SELECT a.pid, coalesce(a.application_name, ''), coalesce(a.usename::text, ''), "
              "string_agg(DISTINCT n.nspname || '.' || k.relname, '、') "
              "FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
              "JOIN pg_class k ON k.oid = l.relation JOIN pg_namespace n ON n.oid = k.relnamespace "
              "WHERE l.locktype = 'relation' AND l.granted AND l.pid <> pg_backend_pid() "
              "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
              "AND l.relation IN (SELECT to_regclass(t) FROM unnest(?::text[]) AS t) "
              "AND l.mode <> ALL (?::text[]) GROUP BY 1, 2, 3 ORDER BY a.pid",
              "locks");
  s.bind(1, names);
  // A writers' lock (EXCLUSIVE) lets readers' ACCESS SHARE locks be.
  s.bind(2, std::string(lock == TableLock::Writers ? "{AccessShareLock}" : "{}"));
  std::string out;
  while (s.step()) {
    if (!out.empty()) out += "；";
    const std::string app = s.textAt(1);
    out += (app.empty() ? std::string("（没有程序名）") : "「" + app + "」") + "（账号 " + s.textAt(2) +
           "，服务器进程 " + s.textAt(0) + "）占用着 " + s.textAt(3);
  }
  return out;
}

std::string shownLockTimeout(Connection& c) {
  Statement s(c, "SHOW lock_timeout", "locks");
  return s.step() ? s.textAt(0) : std::string();
}

}  // namespace

LongStatements::LongStatements(Connection& connection) {
  if (connection.kind() != StoreKind::Server || !connection.isOpen()) return;
  // A connection that cannot take it now fails its next statement with the real cause.
  if (connection.backend().exec(detail::timeoutsSql(longTimeouts(connection.timeouts()))).empty())
    conn_ = &connection;
}

LongStatements::~LongStatements() {
  if (!conn_ || !conn_->isOpen()) return;
  // In a transaction that failed this is refused; its rollback puts back what was set before
  // it began.
  conn_->backend().exec(detail::timeoutsSql(conn_->timeouts()));
}

void lockTables(Connection& connection, const std::vector<std::string>& tables, TableLock lock) {
  if (connection.kind() != StoreKind::Server || tables.empty()) return;
  if (!connection.backend().inTransaction())
    throw Error("lockTables: no transaction on " + connection.path());
  std::string list;
  for (const std::string& t : tables) list += (list.empty() ? "" : ", ") + quotedTable(t);
  // A savepoint keeps the transaction usable after the lock timed out, so the holders can be
  // asked for.
  execOrThrow(connection, "SAVEPOINT ktv_lock_tables");
  try {
    Statement s(connection,
                "LOCK TABLE " + list + " IN " +
                    (lock == TableLock::Writers ? "EXCLUSIVE" : "ACCESS EXCLUSIVE") + " MODE",
                "locks");
    s.step();
  } catch (const TimedOut&) {
    execOrThrow(connection, "ROLLBACK TO SAVEPOINT ktv_lock_tables");
    std::string who = holders(connection, tables, lock);
    const std::string waited = shownLockTimeout(connection);
    execOrThrow(connection, "RELEASE SAVEPOINT ktv_lock_tables");
    std::string shown;
    for (const std::string& t : tables) shown += (shown.empty() ? "" : "、") + t;
    if (who.empty())
      throw TimedOut("服务器 " + connection.path() + " 上的表 " + shown + " 正被别的连接占用，等了 " +
                     waited + " 没等到，没有改动：占用它的连接刚刚结束，请再试一次");
    throw TimedOut("服务器 " + connection.path() + " 上的表正被别的连接占用，等了 " + waited +
                   " 没等到，没有改动：" + who +
                   "。请等它用完再试，或由管理员结束它（SELECT pg_terminate_backend(服务器进程号)）");
  }
  execOrThrow(connection, "RELEASE SAVEPOINT ktv_lock_tables");
}

}  // namespace ktv::store
