// The venue's server going away under a room. What the stage holds in memory goes on: the song
// playing, the queue and storage snapshots, random play's copy of the library. What needs the
// server waits: a request fails with its message, a queued song is not started (its row is
// deleted before it starts, and that needs the server). The window's connection is made again
// every second, each attempt given at most a couple of seconds; once it is back the stage reads
// its datasets again and listens again.
#include <cstdio>
#include <utility>

#include "stage/change_watcher.h"
#include "stage/form1.h"

namespace ktv::stage {

namespace {

const QString kServerLost = QStringLiteral("服务器连接中断");
const QString kRequestFailed = QStringLiteral("点歌失败：服务器连接中断");

}  // namespace

void TForm1::make_server_note() {
  server_note = new QLabel(this);
  server_note->setObjectName(QStringLiteral("server_note"));
  server_note->setGeometry(place(534, 45, 265, 41, true));
  server_note->setFont(look::heiFont(px(24), true));
  server_note->setAlignment(Qt::AlignCenter);
  server_note->setTextFormat(Qt::PlainText);
  look::setColours(server_note, look::kYellow, look::kRed);
  server_note->setText(kServerLost);
  server_note->hide();

  Timer_reconnect = new QTimer(this);
  Timer_reconnect->setObjectName(QStringLiteral("Timer_reconnect"));
  Timer_reconnect->setInterval(1000);
  connect(Timer_reconnect, &QTimer::timeout, this, [this] { Timer_reconnectTimer(); });
}

bool TForm1::note_server_lost() {
  if (!dm.on_server()) return false;
  if (!server_lost_ && !dm.server_lost()) return false;
  server_connection_lost();
  return true;
}

void TForm1::server_connection_lost() {
  if (server_lost_ || closing_ || !server_note) return;
  server_lost_ = true;
  std::fprintf(stderr, "stage: lost the connection to the server %s; trying again every second\n",
               dm.ADOCon_manager->path().c_str());
  std::fflush(stderr);
  if (change_watcher) change_watcher->suspend();  // its socket is gone
  flash(kServerLost);
  server_note->show();
  server_note->raise();
  Timer_reconnect->start();
}

void TForm1::settle_unsure_head() {
  if (!unsure_head_) return;
  const auto [id, entry] = *std::exchange(unsure_head_, std::nullopt);
  store::Dataset& q = *dm.song_queue;  // read again just now
  for (int i = 1, n = q.recordCount(); i <= n; ++i) {
    q.setRecNo(i);
    if (q.asInt("ID") == id) return;  // not deleted: it is taken as any head is
  }
  // Deleted before the link broke, and never started: it starts next.
  std::fprintf(stderr, "stage: the request \"%s\" was taken just before the server went away; "
               "it starts now\n", entry.song_name.toUtf8().constData());
  std::fflush(stderr);
  taken_by_outage_ = entry;
  if (!Timer_song_queue->isActive() && !playing) Timer_song_queue->start();
}

void TForm1::request_failed_server_lost() {
  flash(kRequestFailed);
  restore_library_query();
}

void TForm1::Timer_reconnectTimer() {
  if (!server_lost_) {
    Timer_reconnect->stop();
    return;
  }
  if (!dm.ADOCon_manager->reconnect()) return;  // still away: the next tick tries again
  try {
    dm.reread_datasets();
    queue_version_ = dm.ADOCon_manager->dataVersion();
  } catch (const store::Error& e) {
    // Gone again at once: the datasets stay as they were, the next tick tries again.
    std::fprintf(stderr, "stage: %s\n", e.what());
    return;
  }
  server_lost_ = false;
  Timer_reconnect->stop();
  server_note->hide();
  settle_unsure_head();
  std::fprintf(stderr, "stage: the server %s is back\n", dm.ADOCon_manager->path().c_str());
  std::fflush(stderr);
  queue_selection_gone_ = false;
  refreshQueueGrid();
  if (playing && !Timer_song_queue->isActive()) update_next_song_caption();
  // What changed meanwhile was never told: the watcher tells of the queue and the library once,
  // so a waiting room starts its queue and the library's copies are read again.
  if (change_watcher) change_watcher->rewatch();
}

bool TForm1::take_queue_head() {
  taken_entry_.reset();
  store::Dataset& q = *dm.song_queue;
  QueueEntry entry{QString::fromStdString(q.asString("number")),
                   QString::fromStdString(q.asString("song_name")),
                   QString::fromStdString(q.asString("song_path"))};
  const std::int64_t id = q.asInt("ID");
  try {
    q.remove();
  } catch (const store::Error& e) {
    if (note_server_lost()) {
      // The delete may have reached the server before the link broke: decided once it is back.
      unsure_head_.emplace(id, std::move(entry));
    } else {
      // Changed or taken by another program meanwhile, or refused: nothing starts; the queue
      // is read again at the next tick.
      std::fprintf(stderr, "stage: the queue's next song cannot be taken: %s\n", e.what());
      std::fflush(stderr);
      --queue_version_;
    }
    return false;
  }
  taken_entry_ = std::move(entry);
  refreshQueueGrid();
  return true;
}

}  // namespace ktv::stage
