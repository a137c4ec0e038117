// The query shapes the programs send. Values are bound to '?' placeholders.
#include "common/store/store.h"

#include "common/store/dialect.h"

namespace ktv::store::queries {

namespace {

// A LIKE pattern that matches `prefix` literally at the start: '%', '_' and the escape character
// itself are escaped with '\'.
std::string likePrefix(const std::string& prefix) {
  // Example: a_b becomes a\_b%, so '_' matches only an underscore and the trailing '%' matches any
  // rest. The backslash pairs with the ESCAPE that render writes.
  std::string p;
  p.reserve(prefix.size() + 1);
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') p.push_back('\\');
    p.push_back(c);
  }
  p.push_back('%');
  return p;
}

using detail::caseBlindEquals;
using detail::caseBlindLike;

// Every song query reads song_lib; `where` may hold neutral markers, which are rendered for each
// connection when the dataset is read.
Query songs(std::string where, std::vector<Value> params) {
  return Query{"song_lib", std::move(where), std::move(params)};
}

}  // namespace

Query allSongs() { return songs({}, {}); }

Query songByCode(std::int64_t code) { return songs("song_n = ?", {code}); }

// The match ignores letter case, so initials typed in either case find the song.
Query songByInitials(const std::string& initials) { return songs(caseBlindEquals("first_line"), {initials}); }

Query songByTitleAndWordCount(const std::string& title, std::int64_t count) {
  return songs(caseBlindEquals("s_name") + " AND num_word = ?", {title, count});
}

Query songByTitleAndSinger(const std::string& title, const std::string& singer) {
  return songs(caseBlindEquals("s_name") + " AND " + caseBlindEquals("s_star"), {title, singer});
}

Query songByTitleAndCategory(const std::string& title, const std::string& category) {
  return songs(caseBlindEquals("s_name") + " AND " + caseBlindEquals("ok_bak"), {title, category});
}

Query songByTitleAndLanguage(const std::string& title, const std::string& language) {
  return songs(caseBlindEquals("s_name") + " AND " + caseBlindEquals("s_lang"), {title, language});
}

Query singerPrefix(const std::string& prefix) {
  const std::string p = likePrefix(prefix);
  // The same escaped pattern is bound twice, once for each '?', so a match in either singer column
  // counts.
  return songs(caseBlindLike("s_star") + " OR " + caseBlindLike("star_2nd"), {p, p});
}

Query withSinger() {
  // Plain SQL without markers: an empty string and NULL both count as having no singer.
  return songs("(s_star IS NOT NULL AND s_star <> '') OR (star_2nd IS NOT NULL AND star_2nd <> '')",
               {});
}

Query wordCount(std::int64_t count) { return songs("num_word = ?", {count}); }

Query languagePrefix(const std::string& prefix) {
  return songs(caseBlindLike("s_lang"), {likePrefix(prefix)});
}

Query categoryPrefix(const std::string& prefix) {
  return songs(caseBlindLike("ok_bak"), {likePrefix(prefix)});
}

Query storagePrefix(const std::string& prefix) {
  return songs(caseBlindLike("dest_d"), {likePrefix(prefix)});
}

Query albumPrefix(const std::string& prefix) {
  return songs(caseBlindLike("ok_num"), {likePrefix(prefix)});
}

Query codeRange(std::int64_t low, std::int64_t high) {
  // Both ends are inclusive: low 100 and high 200 read codes 100 through 200.
  return songs("song_n >= ? AND song_n <= ?", {low, high});
}

Query storageFolders() { return Query{"save_path", {}, {}}; }
Query settings() { return Query{"close_pass_word", {}, {}}; }
Query requestQueue() { return Query{"song_queue", {}, {}}; }

}  // namespace ktv::store::queries

namespace ktv::store {

// Rows are counted from 1 in the dataset's current order, so storage number 1 is the first row.
// Zero, a negative number or one past the last row gives nullopt. The dataset's cursor is moved.
std::optional<std::string> storageFolder(Dataset& storage, std::int64_t storageNumber) {
  storage.first();
  const int rows = storage.recordCount();
  for (int pos = 1; pos <= rows; ++pos) {
    if (pos == storageNumber) return storage.asString("d_path");
    storage.next();
  }
  return std::nullopt;
}

// The song's d_path is appended to its folder with no separator added: folder /songs/ and file
// a.mpg give /songs/a.mpg.
std::optional<std::string> songFilePath(const Dataset& song, Dataset& storage) {
  storage.first();
  if (storage.recordCount() == 0) return std::nullopt;  // dest_d is not even read
  const std::int64_t dest = song.asInt("dest_d");
  std::optional<std::string> folder = storageFolder(storage, dest);
  if (!folder) return std::nullopt;
  return *folder + song.asString("d_path");
}

}  // namespace ktv::store
