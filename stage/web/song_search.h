// The library as the phone page sees it: searches by code, title initials, words of the title
// and singer, in pages; whether a code exists. It works on connections of its own, apart from the
// room's screen (on a server venue the one the screen's background work takes in turn, held for
// each lookup's statements only), and is used on the server's thread only, so searches never
// wait for the room's screen. Nothing it returns holds a file path.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/store/connection_lease.h"
#include "common/store/store.h"

namespace ktv::stage::web {

inline constexpr int kPageSize = 50;
inline constexpr int kMaxQueryChars = 40;

enum class SearchBy { Code, Initials, Title, Singer };

struct SongHit {
  std::int64_t song_n = 0;
  QString title, singer, language;
};

struct SearchResult {
  int total = 0;  // matching songs
  int pages = 0;  // pages of kPageSize
  std::vector<SongHit> songs;  // the asked page (empty beyond the last)
};

class SongSearch {
 public:
  // Opens its own connections to the venue's two databases (store::Error when it cannot).
  explicit SongSearch(const std::string& startFolder);
  // On connections the caller opened (the library's and the room's). On a server the library's
  // connection tells of changes only when it listens on the library's channel (or see
  // setLibraryVersion).
  SongSearch(std::shared_ptr<store::Connection> library, std::shared_ptr<store::Connection> manager);
  // On a server venue's shared background connection (library and queue on one connection).
  explicit SongSearch(std::shared_ptr<store::ConnectionLease> shared);
  ~SongSearch();
  SongSearch(const SongSearch&) = delete;
  SongSearch& operator=(const SongSearch&) = delete;

  // q is already checked (see validQuery). page is 1-based. Songs in code order.
  SearchResult search(SearchBy by, const QString& q, int page);
  bool exists(std::int64_t song_n);
  // Reads the library's searchable columns in, when the library changed since they were read.
  void refresh();
  // On a server venue: the library's version as the stage counts its changes (at most one per
  // 5 s), in place of every change the library connection is told of. Called on this thread.
  void setLibraryVersion(std::function<std::int64_t()> version) { libraryVersion_ = std::move(version); }
  // The server connection was lost when last used (its next use tries it again).
  bool serverLost() const { return lib_->lost() || manager_->lost(); }
  // The library's connection, for other lookups on this thread.
  std::shared_ptr<store::ConnectionLease> library() const { return lib_; }

 private:
  struct Index;
  std::shared_ptr<store::ConnectionLease> lib_, manager_;
  std::unique_ptr<Index> index_;
  std::int64_t dataVersion_ = -1;
  std::function<std::int64_t()> libraryVersion_;
};

// "" when q may be searched by `by`, else the guest's message: 1 to 40 characters, no control
// characters; a code is a whole number from 1 to 999999 (digits, at most 9), initials are letters.
QString validQuery(SearchBy by, const QString& q);

}  // namespace ktv::stage::web
