// Request by song code, and the one procedure that turns a library song into a queue entry.
#include <QDir>
#include <QFileInfo>

#include <string>

#include "stage/form1.h"

namespace ktv::stage {

namespace {

bool isFile(const QString& path) {
  if (path.isEmpty()) return false;
  QFileInfo fi(path);
  return fi.exists() && !fi.isDir();
}

// The entry of folder whose name equals name ignoring letter case (the exact name first);
// empty when there is none.
QString entryIgnoringCase(const QString& folder, const QString& name, QDir::Filters filters) {
  QDir dir(folder.isEmpty() ? QStringLiteral(".") : folder);
  if (QFileInfo::exists(dir.filePath(name))) {
    QFileInfo exact(dir.filePath(name));
    if ((filters & QDir::Dirs) ? exact.isDir() : !exact.isDir()) return name;
  }
  const QStringList entries = dir.entryList(filters | QDir::Hidden | QDir::System);
  for (const QString& e : entries)
    if (e.compare(name, Qt::CaseInsensitive) == 0) return e;
  return {};
}

}  // namespace

void TForm1::N1Click() {
  hide_request_panels_except(play_number_Panel);
  if (!play_number_Panel->isHidden()) {
    play_number_Panel->hide();
    return;
  }
  play_number_Panel->show();
  number->clear();
  list_level = 0;
  play_number_Button->setFocus();
}

QString TForm1::vcd_track_path(int track) const {
  // vcd_path is a plain prefix (normally a folder with its trailing "/"): the disc's folder
  // MPEGAV is looked for beside whatever follows the prefix's last "/".
  const QString prefix = QString::fromStdString(dm.password->asString("vcd_path"));
  if (prefix.isEmpty()) return {};
  const qsizetype slash = prefix.lastIndexOf(QLatin1Char('/'));
  const QString parent = prefix.left(slash + 1);
  const QString stem = prefix.mid(slash + 1);
  const QString folder = entryIgnoringCase(parent, stem + QStringLiteral("MPEGAV"), QDir::Dirs);
  if (folder.isEmpty()) return {};
  const QString name = QStringLiteral("AVSEQ%1.DAT").arg(track, 2, 10, QLatin1Char('0'));
  const QString file = entryIgnoringCase(parent + folder, name, QDir::Files);
  if (file.isEmpty()) return {};
  const QString path = parent + folder + QLatin1Char('/') + file;
  return isFile(path) ? path : QString();
}

void TForm1::play_number_ButtonKeyPress(QChar ch) {
  if (ch != QChar(13)) return;
  const QString code = number->text();
  if (code.isEmpty()) return;
  bool numeric = false;
  const qlonglong value = code.toLongLong(&numeric);

  // Video CD tracks: codes 90001..90020 name tracks 1..20 when the track is on the disc.
  if (numeric && value >= 90001 && value <= 90020) {
    const QString path = vcd_track_path(int(value - 90000));
    if (!path.isEmpty()) {
      append_queue_entry(code.toStdString(), code.toStdString(), path.toStdString());
      flash(code + QStringLiteral(" 正在加入"));
      number->clear();
      update_next_song_caption();
      refreshQueueGrid();  // the grid's selection follows the queue's current row
      return;
    }
  }

  // The venue's server is away: the request fails at once, saying so.
  if (server_lost_) {
    request_failed_server_lost();
    number->clear();
    return;
  }
  try {
    // The library lookup. The code text holds digits only, so it always reads as a number.
    look_up(store::queries::songByCode(numeric ? value : -1));
    if (dm.ADOQuery_song_lib->asString("song_n").empty()) {
      flash(QStringLiteral("当前歌曲代号不存在"));
      number->clear();
      restore_library_query();
      return;
    }
    queue_library_song(QStringLiteral(" "));
  } catch (const store::Error&) {
    if (!note_server_lost()) throw;
    request_failed_server_lost();
  }
  number->clear();
}

bool TForm1::queue_library_song(const QString& separator, bool keepMatchesOnFailure) {
  const bool queued = queue_song(*dm.ADOQuery_song_lib, separator);
  if (queued || !keepMatchesOnFailure) restore_library_query();
  return queued;
}

bool TForm1::queue_song(const store::Dataset& song, const QString& separator) {
  if (server_lost_) {
    request_failed_server_lost();
    return false;
  }
  // The song's file lies in the storage row at position dest_d, and only there. A dest_d that
  // is not a whole number fails here (store::Error), before anything is written.
  QString path;
  if (const std::optional<QString> folder = current_song_folder(&song)) {
    const QString candidate = *folder + QString::fromStdString(song.asString("d_path"));
    if (isFile(candidate)) path = candidate;
  }
  if (path.isEmpty()) {
    // No storage rows, a dest_d naming no row, or the file is not in that folder.
    flash(QStringLiteral("当前歌曲不存在"));
    return false;
  }

  const QString title = QString::fromStdString(song.asString("s_name"));
  try {
    append_queue_entry(std::to_string(song.asInt("song_n")), title.toStdString(),
                       path.toStdString());
  } catch (const store::Error&) {
    // The row was not written: never reported as queued.
    if (!note_server_lost()) throw;
    request_failed_server_lost();
    return false;
  }
  flash(title + separator + QStringLiteral("正在加入"));
  update_next_song_caption();
  refreshQueueGrid();  // the grid's selection follows the queue's current row
  return true;
}

void TForm1::look_up(store::Query q) {
  store::Dataset& lib = *dm.ADOQuery_song_lib;
  lib.setQuery(std::move(q));  // closes the old result
  lib.open();
  lib.first();
  dm.ADOQuery_manager->first();
}

void TForm1::restore_library_query() {
  store::Dataset& lib = *dm.ADOQuery_song_lib;
  lib.setQuery(store::queries::allSongs());
  // Read when someone next looks at it (random play, the browsing keys), not on every request:
  // reading the whole library costs far more than the request itself.
  lib.openDeferred();
}

void TForm1::update_next_song_caption() {
  store::Dataset& q = *dm.song_queue;
  q.first();
  if (q.recordCount() == 0)
    next_song_name->setText(kNoNextSong);
  else
    next_song_name->setText(kNextSong + QString::fromStdString(q.asString("song_name")));
}

}  // namespace ktv::stage
