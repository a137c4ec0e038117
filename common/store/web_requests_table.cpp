// The phone request setting's table on a file, and its checks on either engine.
#include "common/store/web_requests_table.h"

#include <utility>

#include "common/store/backend.h"
#include "common/store/statement.h"
#include "common/store/store.h"

namespace ktv::store {

namespace {

// The table as created on a file. IF NOT EXISTS leaves an existing table as it is, and
// kLaterColumns then adds whatever columns it lacks.
constexpr const char* kTable = R"sql(
CREATE TABLE IF NOT EXISTS web_requests (
  ID        INTEGER PRIMARY KEY AUTOINCREMENT,
  enabled   BOOLEAN,
  port      INTEGER,
  pin       VARCHAR(4),
  pin_fixed BOOLEAN DEFAULT 0,
  rotation  INTEGER DEFAULT 0,
  room_key  VARCHAR(64) DEFAULT '',
  remote    VARCHAR(3) DEFAULT 'on'
))sql";

// Columns a table of the first version lacks, with their definitions.
constexpr std::pair<const char*, const char*> kLaterColumns[] = {
    {"pin_fixed", "ALTER TABLE web_requests ADD COLUMN pin_fixed BOOLEAN DEFAULT 0"},
    {"rotation", "ALTER TABLE web_requests ADD COLUMN rotation INTEGER DEFAULT 0"},
    {"room_key", "ALTER TABLE web_requests ADD COLUMN room_key VARCHAR(64) DEFAULT ''"},
    {"remote", "ALTER TABLE web_requests ADD COLUMN remote VARCHAR(3) DEFAULT 'on'"},
};

bool hasColumn(Connection& c, const char* name) {
  Statement st(c,
               c.kind() == StoreKind::Server
                   ? "SELECT 1 FROM information_schema.columns WHERE table_schema = "
                     "current_schema() AND table_name = 'web_requests' AND column_name = ?"
                   : "SELECT 1 FROM pragma_table_info('web_requests') WHERE name = ?",
               "web_requests");
  st.bind(1, name);
  return st.step();
}

}  // namespace

bool hasWebRequestsTable(Connection& manager) {
  return manager.backend().hasTable("web_requests");
}

void ensureWebRequestsTable(Connection& manager) {
  // On a server the table is never created here, so its absence is an error.
  if (manager.kind() == StoreKind::Server) {
    if (!hasWebRequestsTable(manager))
      throw Error("服务器数据库 " + manager.path() + " 没有包房 " + std::to_string(manager.room()) +
                  " 的手机点歌设置表（请用 venue join 加入包房，或用 venue server init --upgrade 补上）");
    return;
  }
  Statement create(manager, kTable, "web_requests");
  create.step();
  // Each later column is added only when it is absent, so running this again on an up-to-date
  // table changes nothing.
  for (const auto& [name, alter] : kLaterColumns) {
    if (hasColumn(manager, name)) continue;
    Statement add(manager, alter, "web_requests");
    add.step();
  }
}

bool webRequestsHasRemote(Connection& manager) {
  // hasColumn is not run when the table is missing, which gives false.
  return hasWebRequestsTable(manager) && hasColumn(manager, "remote");
}

}  // namespace ktv::store
