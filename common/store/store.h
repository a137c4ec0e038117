// The shared store: SQLite connections and snapshot datasets over the two venue databases.
//
// Every program opens sysdata/song_hm.db (the song library) and sysdata/manager.db (settings,
// storage folders, request queue). A Dataset reads its whole result when opened (a static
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
#include <variant>
#include <vector>

struct sqlite3;

namespace ktv::store {

// Any engine or file error. The message carries the engine's message and, where it applies,
// the file's path.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value bound into a query: NULL, a whole number, or UTF-8 text.
using Value = std::variant<std::monostate, std::int64_t, std::string>;

// One connection to one database file. Opening a file that does not exist is an Error naming the
// file: no program ever creates an empty library by accident. WAL journal, busy timeout,
// synchronous=NORMAL.
class Connection {
 public:
  static std::shared_ptr<Connection> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& path() const { return path_; }
  bool isOpen() const { return db_ != nullptr; }
  void close();   // datasets on it must be closed first
  void reopen();  // after close(); Error if the file is gone
  sqlite3* handle() const;  // Error when closed
  // A number that changes whenever another connection (another program) has committed a change
  // to the file since the last call; this connection's own changes leave it alone. Error when
  // closed.
  std::int64_t dataVersion() const;

 private:
  explicit Connection(std::string path);
  std::string path_;
  sqlite3* db_ = nullptr;
};

// One write transaction on a connection (BEGIN IMMEDIATE: the write lock is taken at once, waiting
// out the busy timeout behind other programs). Everything written through the connection's
// datasets until commit() lands together or not at all: the destructor rolls back an uncommitted
// transaction. After a rollback, datasets that wrote in it hold rows the file no longer has and
// must be opened again. Transactions do not nest.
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

// The shape of every query the programs send: all rows of one table, optionally filtered by a
// WHERE condition whose values are '?' placeholders bound from params, in order.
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
// Removes a database file and its WAL journal files, where they exist.
void removeDatabase(const std::string& path);

// Copies a database through SQLite's online backup, consistent even while other programs write
// it: into a temporary file beside `toPath`, renamed over `toPath` once complete, so a failed
// copy leaves an earlier copy as it was. The copy passes SQLite's quick_check before it replaces
// anything. Error naming the file when it fails.
void backupDatabase(Connection& from, const std::string& toPath);

// SQLite's quick_check of an open database: "" when it passes, else what it found (shortened).
std::string quickCheck(sqlite3* db);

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
