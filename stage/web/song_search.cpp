#include "stage/web/song_search.h"

#include <QRegularExpression>

#include "common/store/statement.h"

#include <algorithm>
#include <unordered_map>
#include <string_view>

#include "common/store/venue_store.h"

namespace ktv::stage::web {

namespace {

using store::Statement;

QString columnText(const Statement& st, int i) { return QString::fromStdString(st.textAt(i)); }

// ASCII letters folded to lower case; other bytes (all of a multi-byte character) kept.
void appendFolded(std::string& out, const unsigned char* s, int n) {
  for (int i = 0; i < n; ++i) {
    const unsigned char c = s[i];
    out.push_back(c >= 'A' && c <= 'Z' ? char(c + 32) : char(c));
  }
}

std::string folded(const QString& s) {
  const QByteArray u = s.toUtf8();
  std::string out;
  appendFolded(out, reinterpret_cast<const unsigned char*>(u.constData()), int(u.size()));
  return out;
}

}  // namespace

// The characters of a folded UTF-8 text, each as its bytes packed into one number.
template <typename F>
void eachCharacter(std::string_view s, F f) {
  for (std::size_t k = 0; k < s.size();) {
    const auto b = static_cast<unsigned char>(s[k]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    std::uint32_t key = 0;
    for (std::size_t j = k; j < std::min(s.size(), k + n); ++j)
      key = (key << 8) | static_cast<unsigned char>(s[j]);
    f(key);
    k += n;
  }
}

// The searchable columns of every song, folded, each column's texts in one block (every text
// followed by a line feed, which no search text holds); songs in code order. Titles and singers
// also list, for every character, the songs whose text holds it: a search looks only at the
// songs holding its rarest character.
struct SongSearch::Index {
  std::vector<std::int64_t> song_n, rowid;
  struct Column {
    std::string text;
    std::vector<std::uint32_t> start{0};  // song i's text is [start[i], start[i + 1] - 1)
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> songsWith;  // when listed
    bool listed = false;

    void add(const unsigned char* t, int n) {
      const auto song = std::uint32_t(start.size() - 1);
      const std::size_t from = text.size();
      appendFolded(text, t, n);
      if (listed) {
        eachCharacter(std::string_view(text).substr(from), [&](std::uint32_t c) {
          std::vector<std::uint32_t>& songs = songsWith[c];
          if (songs.empty() || songs.back() != song) songs.push_back(song);
        });
      }
      text.push_back('\n');
      start.push_back(std::uint32_t(text.size()));
    }
    std::string_view of(std::size_t i) const {
      return std::string_view(text).substr(start[i], start[i + 1] - start[i] - 1);
    }
    // Calls hit(i) once for every song whose text holds needle, in song order.
    template <typename F>
    void find(const std::string& needle, F hit) const {
      const std::vector<std::uint32_t>* rarest = nullptr;
      bool missing = false;
      eachCharacter(needle, [&](std::uint32_t c) {
        auto it = songsWith.find(c);
        if (it == songsWith.end()) missing = true;
        else if (!rarest || it->second.size() < rarest->size()) rarest = &it->second;
      });
      if (missing || !rarest) return;
      for (std::uint32_t i : *rarest)
        if (of(i).find(needle) != std::string_view::npos) hit(i);
    }
  };
  Index() {
    titles.listed = true;
    singers.listed = true;
  }
  Column titles, singers, initials;  // singers: the singer, a line feed, the second singer
};

namespace {

// A connection of one's own, as a lease nobody else takes.
std::shared_ptr<store::ConnectionLease> own(std::shared_ptr<store::Connection> c) {
  return std::make_shared<store::ConnectionLease>([c = std::move(c)] { return c; });
}

}  // namespace

SongSearch::SongSearch(const std::string& startFolder)
    : SongSearch(store::openLibrary(startFolder), store::openManager(startFolder)) {}

SongSearch::SongSearch(std::shared_ptr<store::Connection> library,
                       std::shared_ptr<store::Connection> manager)
    : lib_(own(std::move(library))), manager_(own(std::move(manager))) {}

SongSearch::SongSearch(std::shared_ptr<store::ConnectionLease> shared)
    : lib_(shared), manager_(std::move(shared)) {}

SongSearch::~SongSearch() = default;

void SongSearch::refresh() {
  const store::ConnectionLease::Held held = lib_->take();
  store::Connection& lib = *held;
  // Read on every refresh, so the connection's notifications never pile up; the stage may give
  // the version its own watcher keeps instead.
  const std::int64_t own = libraryVersion_ ? 0 : lib.dataVersion();
  const std::int64_t v = libraryVersion_ ? libraryVersion_() : own;
  if (index_ && v == dataVersion_) return;
  auto index = std::make_unique<Index>();
  Statement all(lib,
                std::string("SELECT song_n, ") + store::rowIdentity(lib) +
                    ", s_name, s_star, star_2nd, first_line FROM song_lib "
                    "WHERE song_n IS NOT NULL ORDER BY song_n, " + store::rowIdentity(lib),
                "phone search");
  auto add = [](Index::Column& column, const std::string& t) {
    column.add(reinterpret_cast<const unsigned char*>(t.data()), int(t.size()));
  };
  while (all.step()) {
    index->song_n.push_back(all.intAt(0));
    index->rowid.push_back(all.intAt(1));
    add(index->titles, all.textAt(2));
    // Singer and second singer as one text with a line feed between: a search never spans both.
    std::string singers;
    const std::string singer = all.textAt(3), second = all.textAt(4);
    appendFolded(singers, reinterpret_cast<const unsigned char*>(singer.data()), int(singer.size()));
    singers.push_back('\n');
    appendFolded(singers, reinterpret_cast<const unsigned char*>(second.data()), int(second.size()));
    add(index->singers, singers);
    add(index->initials, all.textAt(5));
  }
  index_ = std::move(index);
  dataVersion_ = v;
}

SearchResult SongSearch::search(SearchBy by, const QString& q, int page) {
  refresh();
  const Index& ix = *index_;
  std::vector<std::uint32_t> hits;
  if (by == SearchBy::Code) {
    const std::int64_t code = q.toLongLong();
    auto range = std::equal_range(ix.song_n.begin(), ix.song_n.end(), code);
    for (auto it = range.first; it != range.second; ++it)
      hits.push_back(std::uint32_t(it - ix.song_n.begin()));
  } else if (by == SearchBy::Initials) {
    const std::string prefix = folded(q);
    for (std::size_t i = 0; i < ix.song_n.size(); ++i)
      if (ix.initials.of(i).starts_with(prefix)) hits.push_back(std::uint32_t(i));
  } else if (by == SearchBy::Singer) {
    ix.singers.find(folded(q), [&](std::size_t i) { hits.push_back(std::uint32_t(i)); });
  } else {
    // Every word of the title: the longest one picks the candidates, the others confirm them.
    std::vector<std::string> words;
    for (const QString& w : q.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
      words.push_back(folded(w));
    std::sort(words.begin(), words.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    ix.titles.find(words.front(), [&](std::size_t i) {
      const std::string_view title = ix.titles.of(i);
      for (std::size_t k = 1; k < words.size(); ++k)
        if (title.find(words[k]) == std::string_view::npos) return;
      hits.push_back(std::uint32_t(i));
    });
  }

  SearchResult out;
  out.total = int(hits.size());
  out.pages = (out.total + kPageSize - 1) / kPageSize;
  const std::int64_t first = std::int64_t(page - 1) * kPageSize;
  if (page < 1 || first >= out.total) return out;
  const std::int64_t last = std::min<std::int64_t>(out.total, first + kPageSize);
  const store::ConnectionLease::Held held = lib_->take();
  Statement row(*held,
                std::string("SELECT song_n, s_name, s_star, s_lang FROM song_lib WHERE ") +
                    store::rowIdentity(*held) + " = ?",
                "phone search");
  for (std::int64_t k = first; k < last; ++k) {
    row.reset();
    row.bind(1, ix.rowid[hits[std::size_t(k)]]);
    if (!row.step()) continue;  // gone since the index was read
    out.songs.push_back({row.intAt(0), columnText(row, 1), columnText(row, 2), columnText(row, 3)});
  }
  return out;
}

bool SongSearch::exists(std::int64_t song_n) {
  const store::ConnectionLease::Held held = lib_->take();
  Statement st(*held, "SELECT 1 FROM song_lib WHERE song_n = ? LIMIT 1", "phone search");
  st.bind(1, song_n);
  return st.step();
}

QString validQuery(SearchBy by, const QString& raw) {
  const QString q = raw.trimmed();
  if (q.isEmpty()) return QStringLiteral("请输入要查找的内容");
  if (q.toUcs4().size() > kMaxQueryChars) return QStringLiteral("查找内容最多40个字");
  for (QChar c : q)
    if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
      return QStringLiteral("查找内容含有不能用的字符");
  if (by == SearchBy::Code) {
    // A whole number from 1 to 999999 (leading zeros allowed, at most 9 digits).
    const QString wrong = QStringLiteral("歌曲代号应是1到999999的整数");
    if (q.size() > 9) return wrong;
    for (QChar c : q)
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return wrong;
    const int n = q.toInt();
    if (n < 1 || n > 999999) return wrong;
  }
  if (by == SearchBy::Initials) {
    for (QChar c : q)
      if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
            (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))))
        return QStringLiteral("拼音首字母只能是字母");
  }
  return {};
}

}  // namespace ktv::stage::web
