// The shared store: connections and snapshot datasets over the venue's data, kept either in two
// SQLite files or on a PostgreSQL server.
//
// A venue on files: every program opens sysdata/song_hm.db (the song library) and
// sysdata/manager.db (settings, storage folders, request queue). A venue on a server: one
// database holds the shared tables in the schema `venue` and each room's own tables in `room_N`
// (see venue_store.h and server_schema.h). A Dataset reads its whole result when opened (a static
// snapshot); its own appends, edits and deletes are written to the file at once, rows written by
// other connections show only after the dataset is opened again.
//
// Text is UTF-8. Every value is bound as a parameter, never spliced into SQL text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;

namespace ktv::store {

namespace detail {
class Backend;
}

// Any engine or file error. The message carries the engine's message and, where it applies,
// the file's path.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A statement the server cancelled because it waited for a lock longer than its connection's lock
// timeout, or ran longer than its statement timeout (see ServerTimeouts). Nothing it would have
// written is written; the same statement may well pass a moment later.
class TimedOut : public Error {
 public:
  using Error::Error;
};

// A value bound into a query: NULL, a whole number, or UTF-8 text.
using Value = std::variant<std::monostate, std::int64_t, std::string>;

// Which engine a connection (or a venue) keeps its data in.
enum class StoreKind { File, Server };

// How long a server connection's statements may wait for a lock and run, and how long it may sit
// idle inside a transaction before the server ends the session, in milliseconds (0: no limit).
// Set on the connection when it is made (and made again), so one program, or one room, that holds
// a lock or a transaction open keeps the others waiting a bounded time only.
struct ServerTimeouts {
  int statementMs = 10000;
  int lockMs = 2000;
  int idleInTransactionMs = 60000;
  bool operator==(const ServerTimeouts&) const = default;
};
// The tools', the front desk's and the librarian's connections (the default).
inline constexpr ServerTimeouts kToolTimeouts{};
// A room's screen on its window's thread: a read that cannot be answered at once is given up
// (the song plays unlevelled, the queue is read again at the next notification or second).
inline constexpr ServerTimeouts kStageWindowTimeouts{1000, 500, 60000};
// Statements while a LongStatements scope lasts (see below).
inline constexpr int kLongStatementMs = 600000;

// A PostgreSQL server: a libpq connection string ("host=... dbname=...") or URL
// ("postgresql://host/db"), and the room whose tables the connection sees (0: the shared tables
// only). The password, if any, comes from ~/.pgpass or the server's own authentication; one given
// here is used but never shown.
struct ServerAddress {
  ServerAddress() = default;
  ServerAddress(std::string address, int roomNumber = 0, std::string application = "ktv")
      : conninfo(std::move(address)), room(roomNumber), applicationName(std::move(application)) {}
  std::string conninfo;
  int room = 0;
  std::string applicationName = "ktv";
  // The channels the connection LISTENs on, for a program that reads its notifications (see
  // pollNotifications); none by default (nobody would read them: they would only pile up).
  std::vector<std::string> channels;
  // Seconds one connection attempt may take, the first and every reconnection.
  int connectTimeout = 10;
  ServerTimeouts timeouts = kToolTimeouts;
};

// A notification a server connection received: the channel and what it said (the table that
// changed).
struct Notification {
  std::string channel;
  std::string payload;
  bool operator==(const Notification&) const = default;
};

// The channels the server's tables notify (triggers made with the schema): the shared tables on
// one, each room's own tables on a channel of the room's.
inline constexpr const char* kLibraryChannel = "ktv_library";
std::string roomChannel(int room);  // "ktv_queue_N"
// What a room's screen listens on: the library's channel, and the room's own (room > 0).
std::vector<std::string> roomChannels(int room);

// One connection to one database file or one server database.
//
// A file: opening a file that does not exist is an Error naming the file (no program ever
// creates an empty library by accident); WAL journal, busy timeout, synchronous=NORMAL.
//
// A server: TCP keepalives (a broken link is noticed within 30 s), UTF-8, the search path
// `room_N, venue` (just `venue` for room 0), LISTEN on the channels the address names. A
// connection the server dropped (restarted, or the link broke) is connected again before its next
// statement, with the same search path and channels; that statement fails when the server is still
// out of reach. Notifications sent while it was away are lost: a reader reads its data again.
// Connect faults are one Error in Chinese naming the server (host:port/db, never a password) and
// the cause; so is a database without the venue's tables (unless requireSchema is false: the
// schema functions and the tests' own databases).
class Connection {
 public:
  static std::shared_ptr<Connection> open(const std::string& path);
  static std::shared_ptr<Connection> openServer(const ServerAddress& address,
                                                bool requireSchema = true);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  StoreKind kind() const { return kind_; }
  // The file's path, or the server's printable name (host:port/db).
  const std::string& path() const { return path_; }
  // The room a server connection serves (0: none; always 0 on a file).
  int room() const { return server_.room; }
  // The timeouts a server connection keeps (see ServerTimeouts; unused on a file).
  const ServerTimeouts& timeouts() const { return server_.timeouts; }
  bool isOpen() const { return backend_ != nullptr; }
  void close();   // datasets on it must be closed first
  void reopen();  // after close(); Error if the file is gone or the server cannot be reached
  // The SQLite handle, for callers that still work on it directly. Error when closed and on a
  // server connection.
  sqlite3* handle() const;
  // A number that changes whenever another connection (another program) has committed a change
  // since the last call; this connection's own changes leave it alone. On a file SQLite's
  // data_version; on a server a count of the notifications other connections sent on the
  // channels this one listens on. Error when closed.
  std::int64_t dataVersion() const;
  // The notifications other connections sent since the last call, without waiting (none on a
  // file). Error when closed.
  std::vector<Notification> pollNotifications();
  // The server connection's socket, for a QSocketNotifier to wake on notifications; -1 on a file
  // or when closed. It changes when the connection is made again.
  int socketDescriptor() const;
  // A server connection that the server dropped or that could not be made again: statements on it
  // fail until it is back. Never on a file.
  bool lost() const;
  // Makes a lost server connection again now (same search path and channels), waiting at most the
  // address's connect timeout. True when it is (or was never) lost; false, leaving it lost, when
  // the server is still out of reach. Datasets on it stay open (their snapshots are in memory).
  bool reconnect();

  // The engine underneath; for the store's own code.
  detail::Backend& backend() const;

 private:
  Connection(StoreKind kind, std::string path);
  StoreKind kind_;
  std::string path_;
  ServerAddress server_;
  bool requireSchema_ = true;
  std::unique_ptr<detail::Backend> backend_;
};

// One write transaction on a connection (on a file BEGIN IMMEDIATE: the write lock is taken at
// once, waiting out the busy timeout behind other programs; on a server BEGIN: rows are locked as
// they are written, song codes by the lock song_codes.h takes). Everything written through the connection's
// datasets until commit() lands together or not at all: the destructor rolls back an uncommitted
// transaction. After a rollback, datasets that wrote in it hold rows the file no longer has and
// must be opened again. Transactions do not nest. On a server a statement that fails inside the
// transaction spoils it: commit() then rolls back and throws.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();
  // Commits what was written so far and begins anew: long runs that others should see growing.
  void commitAndContinue();

 private:
  Connection& conn_;
  bool open_ = false;
};

// The librarian's bulk work on a server connection (an import, a merge, a restore, a backup's
// read, venue push, a renumbering, the menus' read of the library), and a whole library read at
// a program's start: while the scope lasts the connection's statements may run, and its
// transactions wait between statements, up to kLongStatementMs; the lock timeout stays, so a
// strong lock another session holds still fails at once with its name. The connection's own
// timeouts come back when the scope ends. Nothing on a file.
class LongStatements {
 public:
  explicit LongStatements(Connection& connection);
  ~LongStatements();
  LongStatements(const LongStatements&) = delete;
  LongStatements& operator=(const LongStatements&) = delete;

 private:
  Connection* conn_ = nullptr;  // a server connection, while the scope lasts
};

// Which locks lockTables takes.
enum class TableLock {
  Writers,   // every writer waits (readers go on): a whole table replaced or emptied
  Everyone,  // readers wait too: the table's shape changed
};

// Inside the caller's transaction on a server: locks the tables (names as the connection's SQL
// names them, e.g. "venue.song_lib") before a statement that needs them to itself, waiting at
// most the connection's lock timeout. Another session holding them is named in the Error
// (TimedOut): its program (application name), its login and its server process, and nothing is
// locked. Nothing on a file (a write transaction holds the whole file).
void lockTables(Connection& connection, const std::vector<std::string>& tables, TableLock lock);

// The shape of every query the programs send: all rows of one table, optionally filtered by a
// WHERE condition whose values are '?' placeholders bound from params, in order.
// Conditions that compare text letter-case blind are built by store::queries in a neutral form
// each connection renders in its own dialect.
struct Query {
  std::string table;
  std::string where;          // empty: the whole table
  std::vector<Value> params;  // bound to the '?' placeholders of where
};

// Something that follows a dataset: the data-aware widgets. Told after each change.
class DatasetObserver {
 public:
  enum class Change {
    Reset,       // opened, closed, sorted or re-read: rows and current row may all differ
    Moved,       // another row became current (row: its 0-based index, -1 for none)
    RowWritten,  // the row at `row` was written (an edit saved)
    RowAdded,    // a row was appended at `row` (a new row saved)
    RowRemoved,  // the row that stood at `row` was deleted
    EditState,   // editing began or ended, or a field of the pending row was set
  };
  virtual void datasetChanged(Change change, int row) = 0;

 protected:
  ~DatasetObserver() = default;
};

// A snapshot cursor over one table, with write-through record operations.
//
// Moving, counting and reading fields of a closed dataset is an Error (a command working on a
// dataset that a failed search left closed stops instead of working on nothing).
//
// Saving an edit or deleting a row also matches the values the row had when it was read: a row
// that another program changed or deleted meanwhile is refused with an Error, never written
// blindly (SQLite may have given a deleted row's rowid to a new row).
class Dataset {
 public:
  explicit Dataset(std::shared_ptr<Connection> connection);
  ~Dataset();
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;

  const std::shared_ptr<Connection>& connection() const { return conn_; }

  // The query is replaced only while closed (setQuery on an open dataset closes it first).
  void setQuery(Query q);
  const Query& query() const { return query_; }
  // Reads the whole result and goes to the first row. An open dataset stays as it is (its rows,
  // order and current row); close() first to read the file again.
  void open();
  // Opens on first use instead of now: the result is read when the dataset is first moved,
  // counted, read or written. For a large resting query (the whole library) that is set back
  // after every lookup, so the read is paid only when someone looks at it again, and not at all
  // when the next lookup replaces the query first.
  void openDeferred();
  void close();  // drops the snapshot; a pending append/edit is discarded
  bool active() const { return active_ || deferred_; }

  // Navigation. Moving past the last row leaves the last row current (eof() turns true);
  // moving before the first leaves the first current (bof() turns true). first() sets bof(),
  // last() sets eof(); an empty or closed dataset is at both. Moving while a row is being
  // appended or edited writes it first (post()), unless it is a new row with nothing set, which
  // is dropped.
  void first();
  void next();
  void prior();
  void last();
  bool eof() const;
  bool bof() const;
  bool isEmpty() const { return recordCount() == 0; }
  int recordCount() const;
  int recNo() const;        // 1-based; 0 when there is no current row
  void setRecNo(int n);     // clamped to 1..recordCount()

  // Sorts the snapshot ascending on one column, in memory (whole numbers numerically, text by
  // its UTF-8 bytes, NULL first). Callers then go to the first row.
  void sort(const std::string& column);

  // Record operations. append() starts a new row (all NULL), edit() starts editing the current
  // row (on an empty result it starts a new row), post() writes it at once and leaves it current;
  // an appended row goes to the end of the snapshot and takes the next ID where the table has one.
  // remove() deletes the current row from the file and the snapshot; the next row becomes current
  // (the new last one when the last was removed).
  void append();
  void edit();
  void post();
  void cancel();
  void remove();
  // Deletes every row of the snapshot from the file, leaving the dataset open and empty. When the
  // table then holds exactly the snapshot's rows, one statement empties it (fast on a large
  // library); otherwise each row is deleted as remove() does. Meant inside a Transaction.
  // progress(i) is called every 4096 rows and at the end with the number of rows done.
  void removeAll(const std::function<void(int)>& progress = {});
  // Writes one column of `count` rows from snapshot row `fromRow` (0-based) on, row i getting
  // valueOf(i) (text for a whole-number column is read as for setString): what editing, setting
  // and saving each row in turn writes, in one prepared statement. Each row must still hold what
  // was read (as for post()). Leaves the last written row current. Meant inside a Transaction.
  // progress(i) is called every 1024 rows and at the end with the number of rows done.
  void writeColumn(const std::string& column, int fromRow, int count,
                   const std::function<Value(int)>& valueOf,
                   const std::function<void(int)>& progress = {});
  // Appends in bulk, for an import: between beginAppends() and endAppends() a new row that post()
  // writes to a server is held and written with the rows after it, many rows a round trip; the
  // held rows join the snapshot (in the order they were posted, the last one current, observers
  // told of each) when they are written: at endAppends() or when enough are held. On a file every
  // post() still writes at once. Meant inside a Transaction. A failed write throws Error and the
  // rows it held are dropped.
  void beginAppends();
  void endAppends();
  bool editing() const;
  // True while the current row is a new one (append(), or edit() on an empty result).
  bool inserting() const;
  // True while the current row holds edits not yet written (a field set since append()/edit()).
  bool hasPendingEdits() const;
  // True while the current row is being appended or edited and `column` was set since.
  bool isModified(const std::string& column) const;
  // A check post() makes before it writes a new or edited row (the dataset still in its edit
  // state, the pending values readable): an Error it throws refuses the write and leaves the
  // row being edited. Empty: none.
  void setPostCheck(std::function<void(const Dataset&)> check) { postCheck_ = std::move(check); }

  // Observers are told of every change; they must outlive their registration.
  void addObserver(DatasetObserver* observer);
  void removeObserver(DatasetObserver* observer);

  // Fields by case-insensitive column name. NULL reads as "", 0 or false. A whole-number column
  // reads as its decimal text; asInt on text fails (Error) unless the text is a whole number
  // (surrounding blanks allowed). Reading with no current row gives the NULL reading.
  // Setters require append() or edit() first. Text set into a whole-number column is stored as
  // that number; empty text there is NULL; other text is refused with an Error at once.
  std::string asString(const std::string& column) const;
  std::int64_t asInt(const std::string& column) const;
  bool asBool(const std::string& column) const;
  bool isNull(const std::string& column) const;
  void setString(const std::string& column, const std::string& v);
  void setInt(const std::string& column, std::int64_t v);
  void setBool(const std::string& column, bool v);
  void setNull(const std::string& column);

  // The text of column index `col` (see fieldIndex) in snapshot row `row` (0-based), read without
  // moving: what a grid shows of rows that are not current. Written values only (a pending edit
  // shows once saved). Error when closed; "" outside the rows.
  std::string textAt(int row, int col) const;

  const std::vector<std::string>& columns() const;  // table columns in table order
  int fieldIndex(const std::string& column) const;  // -1 when there is no such column

 private:
  struct Impl;
  std::shared_ptr<Connection> conn_;
  void ensureOpen() const;  // performs a deferred open
  void requireOpen(const char* what) const;  // ensureOpen(), then Error when closed
  void notify(DatasetObserver::Change change, int row = -1);
  void readResult();
  void writeHeldAppends();
  std::vector<DatasetObserver*> observers_;
  Query query_;
  bool active_ = false;
  bool deferred_ = false;
  std::function<void(const Dataset&)> postCheck_;
  std::unique_ptr<Impl> d_;
};

// ---- The venue's files -------------------------------------------------------------------------

// Paths below a start folder (the folder a program is started in).
std::string songLibPath(const std::string& startFolder);   // <start>/sysdata/song_hm.db
std::string managerPath(const std::string& startFolder);   // <start>/sysdata/manager.db
std::string songLibBackupPath(const std::string& startFolder);  // <start>/sysdata/song_hm.bak
std::string outputFolder(const std::string& startFolder);  // <start>/output/

// Create a new, empty database with its tables and indexes. Error if the file already exists.
void createSongLib(const std::string& path);
void createManager(const std::string& path);
// The song library's tables and indexes, made in the empty database open on db (a file the
// caller created, e.g. a backup's temporary file). Error naming the file.
void createSongLibTables(sqlite3* db);
// Removes a database file and its WAL journal files, where they exist.
void removeDatabase(const std::string& path);

// Copies a database through SQLite's online backup, consistent even while other programs write
// it: into a temporary file beside `toPath`, renamed over `toPath` once complete, so a failed
// copy leaves an earlier copy as it was. The copy passes SQLite's quick_check before it replaces
// anything. Error naming the file when it fails.
void backupDatabase(Connection& from, const std::string& toPath);

// SQLite's quick_check of an open database: "" when it passes, else what it found (shortened).
std::string quickCheck(sqlite3* db);

// The column that gives a row's identity and insertion order on this connection (SQLite's rowid,
// a server's hidden row_order), for a reader that keeps rows by identity to read them again.
const char* rowIdentity(const Connection& connection);

// ---- Finding a song's file ---------------------------------------------------------------------

// The folder of storage number `storageNumber`: the d_path of the storage query's row at that
// 1-based position (rows in ID order), walking from the first row; nullopt when no row has that
// position (also when the list is empty). Leaves the storage query on the row found, or past
// the walk.
std::optional<std::string> storageFolder(Dataset& storage, std::int64_t storageNumber);

// Where a song's file is: its storage folder (by the song's dest_d, read as a whole number;
// Error when it is not one) followed directly by the song's d_path. nullopt when no storage row
// has that number.
std::optional<std::string> songFilePath(const Dataset& song, Dataset& storage);

// ---- Query shapes ------------------------------------------------------------------------------

namespace queries {
Query allSongs();                                         // select * from song_lib
Query songByCode(std::int64_t code);                      // song_n = code
Query songByInitials(const std::string& initials);        // first_line = text, letter case ignored
Query songByTitleAndWordCount(const std::string& title, std::int64_t count);
Query songByTitleAndSinger(const std::string& title, const std::string& singer);
Query songByTitleAndCategory(const std::string& title, const std::string& category);
Query songByTitleAndLanguage(const std::string& title, const std::string& language);
// Librarian searches. A prefix matches literally: '%' and '_' in it are plain characters.
Query singerPrefix(const std::string& prefix);            // s_star LIKE p% or star_2nd LIKE p%
Query withSinger();  // s_star or star_2nd not empty (NULL and "" are both empty)
Query wordCount(std::int64_t count);
Query languagePrefix(const std::string& prefix);
Query categoryPrefix(const std::string& prefix);
Query storagePrefix(const std::string& prefix);           // dest_d LIKE p%
Query albumPrefix(const std::string& prefix);             // ok_num LIKE p%
Query codeRange(std::int64_t low, std::int64_t high);     // song_n >= low and song_n <= high
Query storageFolders();                                   // select * from save_path
Query settings();                                         // select * from close_pass_word
Query requestQueue();                                     // select * from song_queue
}  // namespace queries

}  // namespace ktv::store
