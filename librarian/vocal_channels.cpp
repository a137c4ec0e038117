// "检测原唱伴唱音轨": 原唱/伴唱 of songs imported before the import read audio streams, filled
// from their files' audio streams over the whole library, with the window's progress box.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <exception>

#include "librarian/import/stream_channels.h"
#include "librarian/song_manager.h"

namespace ktv::librarian {

namespace {

// The window's bar; the box is repainted now and then while the files are looked at.
class BoxProgress : public ChannelFillProgress {
 public:
  explicit BoxProgress(QProgressBar* bar) : bar_(bar) { shown_.start(); }
  void setMaximum(int maximum) override { bar_->setMaximum(maximum); }
  void setPosition(int position) override {
    if (shown_.elapsed() < 100 && position < bar_->maximum()) return;
    shown_.restart();
    bar_->setValue(position);
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  }

 private:
  QProgressBar* bar_;
  QElapsedTimer shown_;
};

}  // namespace

void TSongManager::V2Click() {
  if (refusedReadOnly()) return;
  guarded([this] {
    if (!dm.ADOQuery_song_lib) return;  // the library was never opened
    store::Dataset& lib = *dm.ADOQuery_song_lib;
    // The whole library, whatever search the window holds.
    store::Dataset songs(dm.ADOCon_song_lib);
    songs.setQuery(store::queries::allSongs());
    songs.open();
    if (!dm.ADOQuery_manager->active()) dm.ADOQuery_manager->open();
    const int keep = lib.active() ? lib.recNo() : 0;
    detachBrowser();
    showProgress(QString::fromUtf8(kChannelFillCaption), songs.recordCount());
    BoxProgress progress(suiprogressbar1);
    ChannelFillResult result;
    std::string failure;
    try {
      fillStreamChannels(songs, *dm.ADOQuery_manager, &progress, {}, &result);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // The window's query shows the filled values (and can be edited on from them).
    if (lib.active()) {
      lib.close();
      lib.open();
      if (keep > 0) lib.setRecNo(keep);
    }
    dm.ADOQuery_manager->first();
    reattachBrowser();
    hideProgress();
    if (!failure.empty()) throw store::Error(failure + "\n" + channelFillReport(result));
    dialogs.showMessage(this, QString::fromUtf8(kLibrarianTitle),
                        QString::fromStdString(channelFillReport(result)));
  });
}

}  // namespace ktv::librarian
