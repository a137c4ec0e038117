// Song codes: issuing, checking and the unique index that guards them.
#include "common/store/song_codes.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "common/store/backend.h"
#include "common/store/dialect.h"
#include "common/store/statement.h"
#include "common/store/store.h"

namespace ktv::store {

namespace {

constexpr const char* kCodeIndex = "song_lib_song_n";

constexpr const char* kContext = "song codes";

// Statements on the library whose errors name it.
Statement prepare(Connection& c, const std::string& sql) { return Statement(c, sql, kContext, true); }

// The key of the lock that code-issuing transactions on a server take (any fixed number that no
// other lock of the venue uses).
constexpr std::int64_t kCodeLockKey = 0x6b7476636f646573;  // "ktvcodes"

// The rule quoted when checkSongRecord and renumberSongs refuse a code, built from kLastSongCode
// so the message follows the limit.
std::string codeRule() {
  return "歌曲代号必须是 1 到 " + std::to_string(kLastSongCode) + " 之间的整数";
}

// "第 3 条记录《忘情水》": the record a message is about.
std::string recordName(const Dataset& songs) {
  // A record being inserted has no row number yet, so it is called a new record; otherwise recNo
  // numbers it. The title is added only when s_name is not empty.
  std::string name = songs.inserting() ? std::string("新记录")
                                       : "第 " + std::to_string(songs.recNo()) + " 条记录";
  const std::string title = songs.asString("s_name");
  if (!title.empty()) name += "《" + title + "》";
  return name;
}

}  // namespace

bool isSongCode(std::int64_t code) { return code >= kFirstSongCode && code <= kLastSongCode; }

bool isVcdCode(std::int64_t code) { return code >= kFirstVcdCode && code <= kLastVcdCode; }

std::int64_t codeAfter(std::int64_t code) {
  // Tested before adding, so code + 1 can never pass the limit; the message quotes both the limit
  // and the largest code reached.
  if (code >= kLastSongCode)
    throw Error("歌曲代号已用到 " + std::to_string(kLastSongCode) +
                "，没有更大的代号可以分配了（最大的代号是 " + std::to_string(code) + "）");
  // Anything below 1 restarts at 1, including the 0 that largestSongCode returns for an empty
  // library.
  std::int64_t next = code < kFirstSongCode ? kFirstSongCode : code + 1;
  // A next code inside the Video CD block jumps to the first code after it: 90000 gives 90021, and
  // so does 90005.
  if (isVcdCode(next)) next = kLastVcdCode + 1;
  return next;
}

std::optional<std::int64_t> parseWholeNumber(const std::string& text) {
  // Only spaces and tabs are trimmed; an empty or all-blank text is nullopt.
  const auto b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  const auto e = text.find_last_not_of(" \t") + 1;
  const char* p = text.data() + b;
  const char* end = text.data() + e;
  // from_chars takes a leading '-' but not '+', so one '+' is skipped by hand; a lone '+', or a
  // '+' followed by another sign as in "+-5" or "++5", is refused.
  if (*p == '+') {
    ++p;
    if (p == end || *p == '-' || *p == '+') return std::nullopt;
  }
  std::int64_t v = 0;
  const auto r = std::from_chars(p, end, v);
  // A value outside int64 sets ec, and any trailing character, as in "12a" or "1 2", leaves r.ptr
  // short of end; both give nullopt. " +42 " gives 42.
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return v;
}

void lockSongCodes(Connection& library) {
  // On a server pg_advisory_xact_lock waits until the lock is free and keeps it until the
  // transaction ends, so the call must come inside the write transaction.
  if (library.kind() != StoreKind::Server) return;
  Statement lock = prepare(library, "SELECT pg_advisory_xact_lock(?)");
  lock.bind(1, kCodeLockKey);
  // The statement is stepped to its end so the lock call runs; the row it returns is not read.
  while (lock.step()) {
  }
}

std::int64_t largestSongCode(Connection& library) {
  // Numbers only (text sorts above every number); the index on song_n finds the largest at once.
  Statement s = prepare(library,
                        "SELECT song_n FROM song_lib WHERE song_n <= ? ORDER BY song_n DESC LIMIT 1");
  s.bind(1, std::numeric_limits<std::int64_t>::max());
  std::int64_t largest = 0;
  if (s.step()) {
    // The code is read as a double first: one at or above 9.2e18 is taken as the int64 maximum
    // instead of being read through intAt, and anything below that is read exactly by intAt.
    const double d = s.realAt(0);
    largest = d >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : s.intAt(0);
  }
  // A largest code below 0 counts as 0, so codeAfter then starts at 1.
  return std::max<std::int64_t>(largest, 0);
}

SongCodeRange songCodeRange(Connection& library) {
  const StoreKind kind = library.kind();
  // A file library may hold an empty string where a code would be, so both count as no code there;
  // on a server only NULL does.
  const std::string noCode =
      kind == StoreKind::File ? "song_n IS NULL OR song_n = ''" : "song_n IS NULL";
  // min and max cover only the rows that hold a whole number, while the EXISTS subquery looks at
  // every row.
  Statement s = prepare(library, "SELECT min(song_n), max(song_n), EXISTS(SELECT 1 FROM song_lib "
                                 "WHERE " + noCode + ") FROM song_lib WHERE " +
                                     detail::holdsWholeNumber(kind, "song_n"));
  SongCodeRange r;
  if (s.step()) {
    r.lo = s.intAt(0);
    r.hi = s.intAt(1);
    // A song without a code pulls lo down to 0 only when every code is positive: codes 5 to 80
    // plus one uncoded song give lo 0 and hi 80.
    if (s.intAt(2) != 0 && r.lo > 0) r.lo = 0;
  }
  return r;
}

std::int64_t nextSongCode(Connection& library) {
  // The lock is taken before the read, so a second writer on a server waits until this transaction
  // ends and then reads the code written here.
  lockSongCodes(library);
  return codeAfter(largestSongCode(library));
}

std::vector<RepeatedCode> repeatedCodes(Connection& library) {
  Statement s = prepare(library,
                        "SELECT song_n, count(*) FROM song_lib WHERE song_n IS NOT NULL "
                        "GROUP BY song_n HAVING count(*) > 1 ORDER BY song_n");
  std::vector<RepeatedCode> out;
  while (s.step()) out.push_back({s.intAt(0), static_cast<int>(s.intAt(1))});
  return out;
}

std::string repeatedCodesMessage(const std::vector<RepeatedCode>& repeated) {
  std::string m = "歌曲库中有重复的歌曲代号（点歌时只能点到其中第一首）：";
  // At most 20 codes are listed: with 25 repeated codes, the first 20 appear, followed by the
  // total of 25.
  const std::size_t shown = std::min<std::size_t>(repeated.size(), 20);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) m += "、";
    m += std::to_string(repeated[i].code) + "（" + std::to_string(repeated[i].songs) + " 首）";
  }
  if (repeated.size() > shown) m += " 等 " + std::to_string(repeated.size()) + " 个代号";
  m += "。请先修改这些歌曲代号，修改之前不能增加、导入或合并导入歌曲。";
  return m;
}

bool songCodesGuarded(Connection& library) {
  // On a server the system catalogs are searched for a unique index of this name in schema venue,
  // whatever the connection's search path is.
  if (library.kind() == StoreKind::Server) {
    // The unique constraint (or index) the schema makes, on the shared song table.
    Statement s = prepare(library,
                          "SELECT 1 FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                          "JOIN pg_namespace n ON n.oid = c.relnamespace "
                          "WHERE n.nspname = 'venue' AND c.relname = ? AND i.indisunique");
    s.bind(1, std::string(kCodeIndex));
    return s.step();
  }
  Statement s = prepare(library, "SELECT \"unique\" FROM pragma_index_list('song_lib') WHERE name = ?");
  s.bind(1, std::string(kCodeIndex));
  // An index of this name that is not unique counts as unguarded.
  return s.step() && s.intAt(0) == 1;
}

std::vector<RepeatedCode> guardSongCodes(Connection& library) {
  if (songCodesGuarded(library)) return {};
  if (library.kind() == StoreKind::Server) {
    // Only the schema's own upgrade changes a server's tables.
    std::vector<RepeatedCode> repeated = repeatedCodes(library);
    if (!repeated.empty()) return repeated;
    throw Error("服务器歌曲库 " + library.path() +
                " 没有歌曲代号的唯一约束（请运行 venue server init --upgrade）");
  }
  // A write transaction already open is joined, or else one is opened, so the second check and the
  // index are made under one write lock.
  const bool ownTransaction = !library.backend().inTransaction();
  std::optional<Transaction> tx;
  if (ownTransaction) tx.emplace(library);
  // Another program may have made it meanwhile.
  if (songCodesGuarded(library)) return {};
  std::vector<RepeatedCode> repeated = repeatedCodes(library);
  if (!repeated.empty()) return repeated;
  // A non-unique index of the same name is dropped first, because CREATE UNIQUE INDEX would fail
  // on the name.
  for (const char* sql : {"DROP INDEX IF EXISTS song_lib_song_n",
                          "CREATE UNIQUE INDEX song_lib_song_n ON song_lib (song_n)"}) {
    const std::string why = library.backend().exec(sql);
    if (!why.empty()) throw Error(why + " (" + library.path() + ")");
  }
  // Only a transaction opened here is committed; a caller's transaction is left to the caller.
  if (tx) tx->commit();
  return {};
}

void requireUniqueCodes(Connection& library) {
  const std::vector<RepeatedCode> repeated = guardSongCodes(library);
  if (!repeated.empty()) throw Error(repeatedCodesMessage(repeated));
}

int songsWithCode(Connection& library, std::int64_t code) {
  Statement s = prepare(library, "SELECT count(*) FROM song_lib WHERE song_n = ?");
  s.bind(1, code);
  // count(*) without GROUP BY yields one row, so no row means the statement failed.
  if (!s.step()) throw Error(std::string("no count of codes (") + library.path() + ")");
  return static_cast<int>(s.intAt(0));
}

void checkSongRecord(const Dataset& songs) {
  // Nothing is checked unless the dataset is inserting or editing.
  if (!songs.editing()) return;
  const bool inserting = songs.inserting();
  // A record whose code was not touched keeps it, whatever it is.
  if (!inserting && !songs.isModified("song_n")) return;
  const std::string typed = songs.asString("song_n");
  // A code that is no whole number, such as "12a" or a blank, gets the same message as one out of
  // range.
  const std::optional<std::int64_t> code = parseWholeNumber(typed);
  if (!code || !isSongCode(*code))
    throw Error(recordName(songs) + "的歌曲代号 \"" + typed + "\" 不行：" + codeRule());
  if (isVcdCode(*code))
    throw Error(recordName(songs) + "的歌曲代号 " + typed + " 不行：" +
                std::to_string(kFirstVcdCode) + " 到 " + std::to_string(kLastVcdCode) +
                " 是点播 VCD 的代号");
  int held = songsWithCode(*songs.connection(), *code);
  // For an edited record, the saved text of its row (snapshot row recNo - 1) is parsed. If it
  // holds the same number, as when "007" is retyped as 7, the record's own row is taken off the
  // count.
  if (!inserting && songs.recNo() > 0) {
    const auto before =
        parseWholeNumber(songs.textAt(songs.recNo() - 1, songs.fieldIndex("song_n")));
    if (before == code) --held;  // the record itself
  }
  if (held > 0)
    throw Error(recordName(songs) + "的歌曲代号 " + std::to_string(*code) +
                " 已经有别的歌曲在用，歌曲代号不能重复");
}

void renumberSongs(Dataset& songs, int fromRow, int count, std::int64_t first,
                   const std::function<void(int)>& progress) {
  // A count of zero or less writes nothing and takes no lock.
  if (count <= 0) return;
  // Only the first code is checked here; later codes come from codeAfter, which skips the Video CD
  // block and throws past 999999 before anything is written.
  if (!isIssuableCode(first))
    throw Error("歌曲代号 " + std::to_string(first) + " 不行：" + codeRule() + "，且不能是 " +
                std::to_string(kFirstVcdCode) + " 到 " + std::to_string(kLastVcdCode));
  Connection& library = *songs.connection();
  const int col = songs.fieldIndex("song_n");
  std::vector<std::int64_t> codes;
  codes.reserve(static_cast<std::size_t>(count));
  std::set<std::int64_t> before;  // the renumbered rows' codes now
  std::map<std::int64_t, int> others;  // the codes of the whole library, then of the other songs
  // The lock comes before the library's codes are counted, so no other server writer can issue a
  // code between the count and the writes.
  lockSongCodes(library);
  const StoreKind kind = library.kind();
  {
    Statement s = prepare(library, "SELECT song_n, count(*) FROM song_lib WHERE " +
                                       detail::holdsWholeNumber(kind, "song_n") + " GROUP BY song_n");
    while (s.step()) others[s.intAt(0)] = static_cast<int>(s.intAt(1));
  }
  // Each renumbered row's current code is taken off the counts, so others ends up holding only the
  // codes of the songs left as they are. A code that two selected rows share drops from 2 to 0 and
  // leaves the map.
  for (int i = 0; i < count; ++i) {
    codes.push_back(i == 0 ? first : codeAfter(codes.back()));
    if (const auto old = parseWholeNumber(songs.textAt(fromRow + i, col))) {
      before.insert(*old);
      auto it = others.find(*old);
      if (it != others.end() && --it->second == 0) others.erase(it);
    }
  }
  for (std::int64_t c : codes)
    if (others.count(c))
      throw Error("歌曲代号 " + std::to_string(c) + " 已经有别的歌曲在用，重新生成的代号会重复，没有修改");
  // Through codes no song holds, where a new code is one that another renumbered row holds now
  // (the unique index is checked row by row).
  const bool passesThroughATakenCode =
      std::any_of(codes.begin(), codes.end(), [&](std::int64_t c) { return before.count(c) > 0; });
  // With rows holding 5 and 6 renumbered to 6 and 7, writing row by row would meet the unique
  // index on the row that still holds 6. So every row first gets a code below all codes held
  // (lowest - 1, lowest - 2, ...), and then its final code.
  if (passesThroughATakenCode) {
    std::int64_t lowest = 0;
    Statement s = prepare(library, "SELECT min(song_n) FROM song_lib WHERE " +
                                       detail::holdsWholeNumber(kind, "song_n"));
    // lowest is at most 0, so the stopgap codes fall below 1 and below any code held: codes 3 to 9
    // give -1, -2, and so on.
    if (s.step()) lowest = std::min<std::int64_t>(0, s.intAt(0));
    // A lowest code this far below zero is refused, so lowest - 1 - i stays within int64.
    if (lowest < std::numeric_limits<std::int64_t>::min() / 2)
      throw Error("歌曲代号 " + std::to_string(lowest) + " 不行：" + codeRule());
    songs.writeColumn("song_n", fromRow, count, [&](int i) -> Value { return lowest - 1 - i; });
  }
  songs.writeColumn(
      "song_n", fromRow, count, [&](int i) -> Value { return codes[static_cast<std::size_t>(i)]; },
      progress);
}

}  // namespace ktv::store
