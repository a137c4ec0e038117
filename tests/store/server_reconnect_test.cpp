// A server connection the server dropped (restarted, the link broke): the statement that meets
// the break fails with its cause; the next one runs on a new connection with the room's search
// path and channels, except inside a transaction, which fails as a whole and never half-commits.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/store/statement.h"
#include "common/store/store.h"
#include "tests/store/store_test_helpers.h"
#include "tests/support/pg_test_db.h"

using namespace ktv::store;
using ktv::test::PgTestDb;

namespace {

using ktv::test::appendQueue;

// Waits as long as a server restart may take.
bool eventually20(const std::function<bool()>& f) { return ktv::test::eventually(f, 20); }

std::int64_t scalar(Connection& c, const std::string& sql, std::int64_t value = 0) {
  Statement st(c, sql, "test");
  if (sql.find('?') != std::string::npos) st.bind(1, value);
  if (!st.step()) return -1;
  return st.intAt(0);
}

// The server ends the connection's session, as a restart does.
void dropSession(Connection& admin, Connection& c) {
  const std::int64_t pid = scalar(c, "SELECT pg_backend_pid()");
  scalar(admin, "SELECT count(*) FROM (SELECT pg_terminate_backend(?::int)) t", pid);
  ASSERT_TRUE(eventually20(
[&] { return scalar(admin, "SELECT count(*) FROM pg_stat_activity WHERE pid = ?::int", pid) == 0; }));
}

int queueLength(const std::shared_ptr<Connection>& c) {
  Dataset ds(c);
  ds.setQuery(queries::requestQueue());
  ds.open();
  return ds.recordCount();
}

}  // namespace

TEST(ServerReconnect, TheStatementAfterABreakRunsOnANewConnectionAsTheRoomsOwn) {
  PgTestDb db;
  db.makeVenue({1, 2});
  auto admin = Connection::openServer(db.address(0), false);
  ServerAddress address = db.address(1);
  address.channels = roomChannels(1);
  auto c = Connection::openServer(address);
  dropSession(*admin, *c);

  // The statement that meets the break fails, naming the server and the cause.
  std::string error;
  try {
    queueLength(c);
  } catch (const Error& e) {
    error = e.what();
  }
  EXPECT_NE(error.find(c->path()), std::string::npos) << error;
  EXPECT_TRUE(c->lost());

  // The next one connects again: the room's own queue (search path) and its channel.
  appendQueue(c, "1001");
  EXPECT_FALSE(c->lost());
  EXPECT_EQ(queueLength(c), 1);
  auto room2 = Connection::openServer(db.address(2));
  EXPECT_EQ(queueLength(room2), 0);
  appendQueue(Connection::openServer(db.address(1)), "1002");
  std::vector<Notification> got;
  ASSERT_TRUE(eventually20([&] {
    for (const Notification& n : c->pollNotifications()) got.push_back(n);
    return !got.empty();
  }));
  EXPECT_EQ(got.front(), (Notification{roomChannel(1), "song_queue"}));
}

TEST(ServerReconnect, ATransactionTheBreakCutShortFailsWhole) {
  PgTestDb db;
  db.makeVenue({1});
  auto admin = Connection::openServer(db.address(0), false);
  auto c = Connection::openServer(db.address(1));
  {
    Transaction t(*c);
    appendQueue(c, "before the break");
    dropSession(*admin, *c);
    // Nothing written after the break may run outside the transaction.
    EXPECT_THROW(appendQueue(c, "after the break"), Error);
    EXPECT_THROW(appendQueue(c, "and another"), Error);
    EXPECT_THROW(t.commit(), Error);
  }
  // The connection is made again for the next statement; nothing of the transaction is there.
  EXPECT_EQ(queueLength(c), 0);
  EXPECT_TRUE(c->reconnect());
}

TEST(ServerReconnect, ConnectionsListenOnlyWhereAsked) {
  PgTestDb db;
  db.makeVenue({1});
  auto quiet = Connection::openServer(db.address(1));
  ServerAddress address = db.address(1);
  address.channels = roomChannels(1);
  auto listening = Connection::openServer(address);
  auto count = [&](Connection& c) {
    return scalar(c, "SELECT count(*) FROM pg_listening_channels()");
  };
  EXPECT_EQ(count(*quiet), 0);
  EXPECT_EQ(count(*listening), 2);
  address.channels = {"ktv_queue_1; DROP TABLE song_queue"};
  EXPECT_THROW(Connection::openServer(address), Error);
}
