// Measuring the library's loudness from the window: in the background, with the progress box.
#include <QCoreApplication>

#include "common/loudness/song_measure.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "librarian/song_manager.h"

namespace ktv::librarian {

namespace {
const QString kCaption = QStringLiteral("测量歌曲音量");
}

// Collects every song file of the library and hands the list to measureLoudness. A dataset of its
// own on the song connection runs the all-songs query, and the storage list comes from the manager
// connection, reopened if closed. Does nothing when the library connection is not open.
void TSongManager::V1Click() {
  guarded([this] {
    if (!dm.ADOCon_song_lib || !dm.ADOCon_song_lib->isOpen()) return;
    // The whole library, whatever search the window holds; the window's own queries stay put.
    store::Dataset songs(dm.ADOCon_song_lib);
    songs.setQuery(store::queries::allSongs());
    songs.open();
    if (!dm.ADOCon_manager->isOpen()) dm.ADOCon_manager->reopen();
    store::Dataset storage(dm.ADOCon_manager);
    storage.setQuery(store::queries::storageFolders());
    storage.open();
    measureLoudness(loudness::libraryFiles(songs, storage));
  });
}

// One worker serves the window's whole life: it is made on first use and fed more files on each
// call, and its own connection opens the library from the start folder. The bar follows the
// worker's totals, so files queued while it runs lengthen the bar.
void TSongManager::measureLoudness(const std::vector<std::string>& files) {
  if (files.empty()) return;
  if (!loudness_worker) {
    loudness_worker = new loudness::LoudnessWorker(
        [start = dm.startFolder] { return store::openLibrary(start); }, this);
    connect(loudness_worker, &loudness::LoudnessWorker::fileDone, this,
            [this](const QString& path, bool, const QString&) {
              if (!loudness_worker) return;
              // The box may have been hidden by an import or by the end of an earlier run; the
              // next file done shows it again.
              if (dir_->isHidden()) showProgress(kCaption, loudness_worker->total());
              suiprogressbar1->setMaximum(loudness_worker->total());
              suiprogressbar1->setValue(loudness_worker->done());
              dir_->setTitle(kCaption + QStringLiteral(": ") + path);
            });
    connect(loudness_worker, &loudness::LoudnessWorker::idle, this, [this] {
      // idle may arrive while files are still queued, so the box is hidden only once the worker is
      // no longer busy.
      if (!loudness_worker || loudness_worker->busy()) return;
      hideProgress();
      StatusBar1->showMessage(QStringLiteral("歌曲音量测量完毕: %1 个歌曲文件").arg(loudness_worker->done()));
    });
  }
  loudness_worker->enqueue(files);
  showProgress(kCaption, loudness_worker->total());
  suiprogressbar1->setValue(loudness_worker->done());
}

}  // namespace ktv::librarian
