// The bulk edits of the grid's context menu and clearing the library. Each runs in one
// transaction: an error leaves the library as it was, shows the error and gives the window back.
#include <QFileInfo>

#include <optional>

#include "common/store/song_codes.h"
#include "librarian/song_manager.h"

namespace ktv::librarian {

namespace {

// Gives the window back after a run that stopped on an error: the song query is read again
// (the rolled-back rows it wrote are gone from the file), the browser reattached, the progress
// box hidden.
template <class Run>
void inOneTransaction(TSongManager& w, store::Dataset& lib, Run&& run) {
  try {
    const store::LongStatements bulk(*lib.connection());
    store::Transaction t(*lib.connection());
    run();
    t.commit();
  } catch (...) {
    try {
      lib.cancel();
      lib.close();
      lib.open();
    } catch (...) {
    }
    w.reattachBrowser();
    w.hideProgress();
    throw;
  }
}

}  // namespace

void TSongManager::bulkEdit(const QString& caption, const QString& prompt, const QString& progress,
                            const char* field, bool renumber) {
  if (refusedReadOnly()) return;
  guarded([&] {
    const std::optional<QString> answer = dialogs.askText(this, caption, prompt, QString());
    if (!answer || answer->isEmpty()) return;
    if (!dm.ADOQuery_song_lib) throw store::Error("the song library is not open");
    store::Dataset& lib = *dm.ADOQuery_song_lib;
    const int r = lib.recordCount();
    const int p = lib.recNo();
    if (r == 0 || p == 0) return;
    std::int64_t firstCode = 0;
    if (renumber) {
      // N3 numbers on from the code typed: a song code outside the Video CD's.
      const std::optional<std::int64_t> typed = store::parseWholeNumber(answer->toStdString());
      if (!typed || !store::isIssuableCode(*typed))
        throw store::Error("歌曲代号 \"" + answer->toStdString() + "\" 不行：歌曲代号必须是 1 到 " +
                           std::to_string(store::kLastSongCode) + " 之间的整数，且不能是 " +
                           std::to_string(store::kFirstVcdCode) + " 到 " +
                           std::to_string(store::kLastVcdCode) + "（点播 VCD 的代号）");
      firstCode = *typed;
    }
    detachBrowser();
    showProgress(progress, r - p);
    // The current record through the last one, the last one included.
    inOneTransaction(*this, lib, [&] {
      const auto bar = [this](int done) { suiprogressbar1->setValue(done); };
      if (renumber) {
        // Refused before anything is written when a code would repeat another song's.
        store::renumberSongs(lib, p - 1, r - p + 1, firstCode, bar);
        return;
      }
      const std::string value = answer->toStdString();
      lib.writeColumn(field, p - 1, r - p + 1, [&](int) -> store::Value { return value; }, bar);
    });
    reattachBrowser();
    hideProgress();
    dialogs.showMessage(this, QString::fromUtf8(kLibrarianTitle), QStringLiteral("修改成功！"));
  });
}

void TSongManager::N3Click() {
  bulkEdit(QStringLiteral("输入歌曲代号"), QStringLiteral("小于6位数"),
           QStringLiteral("正在重新生成歌曲代号，请稍后..."), "song_n", true);
}

void TSongManager::N5Click() {
  bulkEdit(QStringLiteral("输入目标盘号"), QStringLiteral("小于2位数,一般为1，2，3....."),
           QStringLiteral("正在重新生成目标盘号，请稍后..."), "dest_d", false);
}

void TSongManager::N6Click() {
  bulkEdit(QStringLiteral("输入唱片集代号"), QStringLiteral("0为歌曲，1为电影..."),
           QStringLiteral("正在重新生成唱片集代号，请稍后..."), "ok_num", false);
}

// ---- Clearing the library ------------------------------------------------------------------------

void TSongManager::new_Click() {
  guarded([this] {
    dm.connectSongLib();
    showReadOnly();
  });
  if (refusedReadOnly()) return;
  guarded([this] {
    dm.connectSongLib();
    store::Dataset& lib = *dm.ADOQuery_song_lib;
    lib.setQuery(store::queries::allSongs());
    lib.open();
    const QString confirm = QStringLiteral("确认");
    if (!dialogs.askYesNo(this, confirm, QStringLiteral("该操作净当前歌曲库清空，是否继续？"))) return;
    if (dialogs.askYesNo(this, confirm, QStringLiteral("是否要备份当前歌曲库？"))) {
      // Through SQLite: a consistent copy even while the stage has the library open.
      try {
        store::backupDatabase(*dm.ADOCon_song_lib, store::songLibBackupPath(dm.startFolder));
      } catch (const store::Error&) {
        dialogs.showMessage(this, QString::fromUtf8(kLibrarianTitle), QStringLiteral("歌曲库数据备份失败"));
        return;
      }
      dialogs.showMessage(this, QString::fromUtf8(kLibrarianTitle),
                          QStringLiteral("当前歌曲库数据备份为sysdata/song_hm.bak"));
    }
    detachBrowser();
    const int r = lib.recordCount();
    showProgress(QStringLiteral("正在删除歌曲库,请稍候..."), r);
    inOneTransaction(*this, lib, [&] { lib.removeAll([this](int done) { suiprogressbar1->setValue(done); }); });
    reattachBrowser();
    hideProgress();
  });
}

}  // namespace ktv::librarian
