// The stage's player: starting files, the queue timer, random play, the end of a song, the
// operator's playback commands and the queue panel.
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHeaderView>
#include <QSignalBlocker>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "common/store/song_codes.h"
#include "common/text/text.h"
#include "stage/form1.h"

namespace ktv::stage {

namespace {

const QString kPause = QStringLiteral("暂停(&I)");
const QString kContinue = QStringLiteral("继续(&I)");
const QString kFastForward = QStringLiteral("快进(&C)");
const QString kNormalSpeed = QStringLiteral("正常(&C)");

QString field(const store::Dataset& ds, const char* column) {
  return QString::fromStdString(ds.asString(column));
}

}  // namespace

void TForm1::buildQueuePanel() {
  song_queue_panel = new QWidget(this);
  song_queue_panel->setObjectName(QStringLiteral("song_queue_panel"));
  song_queue_panel->setGeometry(place(620, 90, 150, 471, true));
  look::setColours(song_queue_panel, look::kSkyBlue, look::kNavy);

  song_queue_had = new QLabel(QStringLiteral("待播放列表"), song_queue_panel);
  song_queue_had->setObjectName(QStringLiteral("song_queue_had"));
  song_queue_had->setGeometry(0, 0, px(150), px(33));
  song_queue_had->setFont(look::heiFont(px(27), true));
  song_queue_had->setAlignment(Qt::AlignCenter);
  look::setColours(song_queue_had, look::kMoneyGreen, look::kNavy);

  song_queue = new QTableWidget(0, 1, song_queue_panel);
  song_queue->setObjectName(QStringLiteral("song_queue"));
  song_queue->setGeometry(0, px(32), px(300), px(441));
  song_queue->horizontalHeader()->hide();
  song_queue->verticalHeader()->hide();
  song_queue->setColumnWidth(0, px(280));
  song_queue->setEditTriggers(QAbstractItemView::NoEditTriggers);
  song_queue->setSelectionBehavior(QAbstractItemView::SelectRows);
  song_queue->setSelectionMode(QAbstractItemView::SingleSelection);
  song_queue->setShowGrid(true);
  song_queue->setFont(look::heiFont(px(20), false));
  song_queue->verticalHeader()->setDefaultSectionSize(px(26));
  look::setColours(song_queue, look::kSkyBlue, look::kNavy);
  QPalette p = song_queue->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    // The selected row stays yellow whether or not the grid has the focus.
    p.setColor(group, QPalette::Highlight, look::kYellow);
    p.setColor(group, QPalette::HighlightedText, look::kNavy);
  }
  song_queue->setPalette(p);
  song_queue_panel->hide();

  // The grid's selected row is the queue's current row.
  connect(song_queue, &QTableWidget::currentCellChanged, this, [this](int row, int, int, int) {
    if (row >= 0 && row < dm.song_queue->recordCount()) {
      dm.song_queue->setRecNo(row + 1);
      queue_selection_gone_ = false;  // the operator has chosen again
    }
  });
  suiPopupMenu2 = new QMenu(song_queue);
  suiPopupMenu2->setObjectName(QStringLiteral("suiPopupMenu2"));
  N23 = suiPopupMenu2->addAction(QStringLiteral("删除(&K)"));
  N23->setObjectName(QStringLiteral("N23"));
  connect(N23, &QAction::triggered, this, [this] { N23Click(); });
  N24 = suiPopupMenu2->addAction(QStringLiteral("优先(&Y)"));
  N24->setObjectName(QStringLiteral("N24"));
  connect(N24, &QAction::triggered, this, [this] { N24Click(); });
  song_queue->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(song_queue, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    suiPopupMenu2->popup(song_queue->viewport()->mapToGlobal(pos));
  });
}

void TForm1::refreshQueueGrid() {
  store::Dataset& q = *dm.song_queue;
  const QSignalBlocker block(song_queue);
  const int current = q.recNo();
  const int n = q.recordCount();
  song_queue->setRowCount(n);
  for (int i = 1; i <= n; ++i) {
    q.setRecNo(i);
    auto* item = new QTableWidgetItem(field(q, "song_name"));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    song_queue->setItem(i - 1, 0, item);
  }
  if (n == 0) queue_selection_gone_ = false;
  if (n > 0) {
    q.setRecNo(current > 0 ? current : 1);
    if (queue_selection_gone_) {
      song_queue->setCurrentCell(-1, -1);
      song_queue->clearSelection();
    } else {
      song_queue->setCurrentCell(q.recNo() - 1, 0);
      song_queue->selectRow(q.recNo() - 1);
    }
  }
}

void TForm1::PlayFile(const QString& path, bool fromQueue, const SongChannels& channels) {
  ++song_starts_;
  if (unplayable_flash_) {
    // A song started by hand ends the message about the last one: it is not about this song.
    // The strip is left as at the end of any blink sequence (the text there, hidden, the count
    // at 1), so the next message blinks as every later one does.
    Timer_flash->stop();
    flash_3->setText(flash_text);
    flash_3->hide();
    flash_count = 1;
    unplayable_flash_ = false;
  }
  apply_channel_step(path, channel_state, *Balancer, *Filter1);
  current_file = path;
  song_screen_start(path, fromQueue);
  FilterGraph1->clear();
  if (!FilterGraph1->isActive()) FilterGraph1->setActive(true);
  // Every song starts in its original key (the next guest starts from there), from its first
  // sound on: set before the file prerolls.
  key_level = 0;
  FilterGraph1->setKey(0);
  FilterGraph1->renderFile(path);
  apply_loudness_leveling(path);
  // A song whose record maps 原唱/伴唱 waits, silent, until its streams are known and the room's
  // choice is applied (FilterGraph1AudioStreamsKnown).
  current_channels_ = channels;
  channels_applied_ = false;
  if (channels.mapped()) FilterGraph1->awaitAudioStreams();
  FilterGraph1->run();
  FilterGraph1->setVolume(volume_level);
  P1->setText(kPause);  // a song that starts plays: the menu offers to pause it
  Panel2->show();
  close_disp();
  flat_home->update();
  next_song_name->update();
  play_number_Panel->update();
}

void TForm1::follow_queue_table() {
  // Other programs (the queue viewer, the phone request page) append, edit and delete rows of
  // the queue table: when the file has changed under another connection, the queue is read
  // again, in queue order, so their rows play and a row deleted there is never started.
  if (server_lost_) return;  // read again when the server is back
  std::int64_t version = 0;
  std::unique_ptr<store::Dataset> fresh;
  try {
    version = dm.ADOCon_manager->dataVersion();
    if (version == queue_version_) return;
    // Read whole before it replaces the queue: a failed read leaves the queue as it was.
    fresh = std::make_unique<store::Dataset>(dm.ADOCon_manager);
    fresh->setQuery(store::queries::requestQueue());
    fresh->open();
  } catch (const store::TimedOut& e) {
    // The server kept the read waiting (a lock another program holds): the queue stays as it
    // was and is read again at the next notification or the next second's check.
    std::fprintf(stderr, "stage: the queue was not read: %s\n", e.what());
    std::fflush(stderr);
    return;
  } catch (const store::Error&) {
    if (note_server_lost()) return;
    throw;
  }
  queue_version_ = version;
  // The operator's selection is kept by its ID, so Scroll Lock and Insert act on the entry they
  // chose, wherever it now stands; when it is gone, nothing is selected.
  std::optional<std::int64_t> selected;
  if (!dm.song_queue->isEmpty() && !queue_selection_gone_) selected = dm.song_queue->asInt("ID");
  dm.song_queue = std::move(fresh);
  store::Dataset& q = *dm.song_queue;
  if (selected) {
    bool found = false;
    for (int i = 1, n = q.recordCount(); i <= n && !found; ++i) {
      q.setRecNo(i);
      found = q.asInt("ID") == *selected;
    }
    if (!found) {
      if (!q.isEmpty()) q.first();
      queue_selection_gone_ = true;
    }
  }
  refreshQueueGrid();
  // While a request plays the queue timer rests: the caption names the new head now.
  if (playing && !Timer_song_queue->isActive()) update_next_song_caption();
}

void TForm1::start_queued_song(const QString& path, const SongChannels& channels) {
  Timer_sj->stop();
  Timer_song_queue->stop();
  PlayFile(path, true, channels);
  close_disp();
  playing = true;
  update_next_song_caption();
  idle_seconds = 0;
}

void TForm1::Timer_song_queueTimer() {
  follow_queue_table();
  if (unplayable_flash_) return;  // the next song waits for the message about the last one
  if (taken_by_outage_ && !server_lost_) {
    // Its row was deleted just before the server went away: it goes before the queue's head.
    QueueEntry entry = *std::exchange(taken_by_outage_, std::nullopt);
    const SongChannels channels = queued_song_channels(entry.number.toStdString(), entry.song_path);
    const QString path = entry.song_path;
    taken_entry_ = std::move(entry);
    start_queued_song(path, channels);
    return;
  }
  store::Dataset& q = *dm.song_queue;
  q.first();
  // While the server is away the queue waits (its head cannot be taken): random play goes on.
  if (!q.isEmpty() && !server_lost_) {
    const QString path = field(q, "song_path");
    const SongChannels channels = queued_song_channels(q.asString("number"), path);
    // The head row's delete is committed before its song starts: a request is never played
    // twice, and one that cannot be taken is not started.
    if (!take_queue_head()) return;
    start_queued_song(path, channels);
    return;
  }
  if (!playing) ++idle_seconds;
  if (idle_seconds == 15 && !playing) {
    dm.start_reading_random_lib();
    enableTimer(Timer_sj);
  }
}

void TForm1::Timer_sjTimer() {
  if (random_walk_.active) return;  // the last tick's walk is still under way
  // Random play walks a query of its own, so a song shown on the initials panel stays the one
  // that Enter queues, and the draw is over the whole library, not the panel's matches. A
  // library written since it was read is read again in the background; meanwhile the tick walks
  // the copy it has. Before the first copy is there the tick is skipped: it never waits.
  dm.start_reading_random_lib();
  std::shared_ptr<store::Dataset> copy;
  try {
    copy = dm.random_lib();
  } catch (const store::Error& e) {
    // The read failed (the server away, say): the copy at hand, if any, stays; the next tick
    // reads again.
    std::fprintf(stderr, "stage: random play cannot read the library: %s\n", e.what());
    std::fflush(stderr);
    copy = dm.random_lib();
  }
  if (!copy) return;
  store::Dataset& lib = *copy;
  if (unplayable_flash_) return;
  if (lib.isEmpty() || playing) return;
  if (!dm.song_queue->isEmpty() && !server_lost_) {
    enableTimer(Timer_song_queue);
    Timer_sj->stop();
    return;
  }
  if (!dm.password->asBool("play_option")) return;

  const int n = lib.recordCount();
  random_walk_ = RandomWalk{true, random_draw(n) + 1, n, QString(), copy};
  random_walk_step();
}

bool TForm1::random_walk_running() const { return random_walk_.active; }

void TForm1::random_walk_step() {
  // The walk goes on in slices between other events, so that keys, the clock and the video are
  // never held up for long, however many files are missing (a storage disk unplugged). Which
  // song it starts is the same as in one go: the library and storage rows are snapshots.
  store::Dataset& lib = *random_walk_.lib;  // the copy it began on, whatever has been read since
  QElapsedTimer slice;
  slice.start();
  bool first = true;
  // One path text for the whole walk: a song without a storage row after a missing file is
  // reported as missing too.
  QString& path = random_walk_.path;
  // A failure on the way (a storage number that is no number) ends the walk too.
  struct EndOnThrow {
    RandomWalk& walk;
    ~EndOnThrow() {
      if (std::uncaught_exceptions() > 0) walk.active = false;
    }
  } endOnThrow{random_walk_};
  for (int& p = random_walk_.position; p <= random_walk_.rows; ++p) {
    if (!first && slice.elapsed() >= random_slice_ms) {
      QTimer::singleShot(0, this, [this] {
        // Whatever started meanwhile (a request, a file opened by hand) ends the walk.
        if (!random_walk_.active) return;
        if (playing || (!dm.song_queue->isEmpty() && !server_lost_) ||
            !dm.password->asBool("play_option")) {
          random_walk_.active = false;
          return;
        }
        random_walk_step();
      });
      return;
    }
    first = false;
    lib.setRecNo(p);
    if (lib.asString("ok_num") != "0") continue;
    const std::optional<QString> folder = storage_folder(lib.asInt("dest_d"));
    if (folder) path = *folder + field(lib, "d_path");
    if (folder && QFileInfo(path).isFile()) {
      random_walk_.active = false;
      playing = true;
      PlayFile(path, true, song_channels_of(lib));
      close_disp();
      next_song_name->setText(field(lib, "s_name"));
      Timer_sj->stop();
      lib.next();
      return;
    }
    if (path.isEmpty()) {
      random_walk_.active = false;
      next_song_name->setText(QStringLiteral("目标盘号不对"));
      return;
    }
    next_song_name->setText(QStringLiteral("没找到歌曲文件"));
  }
  random_walk_.active = false;
}

void TForm1::FilterGraph1GraphComplete() {
  if (playing) measure_after_whole_song();
  open_disp();
  playing = false;
  FilterGraph1->stop();
  FilterGraph1->clear();
  Panel2->hide();
  if (!Timer_song_queue->isActive()) {
    dm.song_queue->first();
    Timer_song_queue->start();
  }
  if (dm.song_queue->isEmpty() || server_lost_) {
    dm.start_reading_random_lib();
    enableTimer(Timer_sj);
  }
  next_song_name->setText(kWelcomeCaption);
}

void TForm1::FilterGraph1Error(const QString& message) {
  // A file the engine cannot play (missing, broken, unsupported or stalled) must not hang the
  // room: go on as at the end of the song, so the queue continues.
  if (!playing) return;
  // One line for the staff (the system journal keeps standard error): which file, and why.
  QString line = message;
  line.replace(QLatin1Char('\n'), QLatin1Char(' '));
  std::fprintf(stderr, "stage: unplayable song file \"%s\": %s\n",
               current_file.toLocal8Bit().constData(), line.toLocal8Bit().constData());
  std::fflush(stderr);
  FilterGraph1GraphComplete();
  // Said at once on the welcome screen, and the next song waits until it has been said, so it
  // never flashes over the next song's caption and guests do not take it for their own song.
  flash_text = QStringLiteral("歌曲文件无法播放");
  flash_count = 0;
  flash_3->clear();  // the first tick shows the text, whatever the strip held before
  Timer_flash->start();
  Timer_flashTimer();
  unplayable_flash_ = true;
}

void TForm1::N19Click() {
  if (!playing) return;
  // The song may end, and the next request start, while the question is open: Yes stops only
  // the song it asked about.
  const int askedAbout = song_starts_;
  if (!dialogs.askYesNo(this, QStringLiteral("取消"), QStringLiteral("确实要删除当前歌曲吗？")))
    return;
  if (!playing || song_starts_ != askedAbout) return;
  delete_current_song();
}

void TForm1::delete_current_song() {
  if (!playing) return;
  FilterGraph1->stop();
  FilterGraph1->clear();
  open_disp();
  playing = false;
  enableTimer(Timer_song_queue);
  next_song_name->setText(kWelcomeCaption);
}

void TForm1::N22Click() {
  if (!playing) return;
  FilterGraph1->clear();
  FilterGraph1->setActive(false);
  FilterGraph1->setActive(true);
  // The fresh graph gets the room's channel setting and volume again.
  apply_channel_step(current_file, channel_state, *Balancer, *Filter1);
  FilterGraph1->setKey(key_level);  // a replay keeps the key the guest chose
  FilterGraph1->renderFile(current_file);
  apply_loudness_leveling(current_file);
  channels_applied_ = false;
  if (current_channels_.mapped()) FilterGraph1->awaitAudioStreams();
  FilterGraph1->run();
  FilterGraph1->setVolume(volume_level);
  P1->setText(kPause);  // the song plays again from its start, paused or not before
  close_disp();
}

bool TForm1::paused() const { return playing && P1->text() == kContinue; }

void TForm1::P1Click() {
  if (!playing) return;
  if (P1->text() == kPause) {
    FilterGraph1->pause();
    P1->setText(kContinue);
  } else {
    FilterGraph1->run();
    P1->setText(kPause);
  }
}

void TForm1::A1Click() {
  if (!FilterGraph1->run()) return;
  if (!FilterGraph1->hasRateControl()) return;
  const QString rate = QString::number(FilterGraph1->rate());
  bool whole = false;
  const int value = rate.toInt(&whole);
  if (!whole) throw std::invalid_argument("'" + rate.toStdString() + "' is not a valid integer value");
  if (value == 1) {
    FilterGraph1->setRate(2.0);
    A1->setText(kNormalSpeed);
  } else if (value == 2) {
    FilterGraph1->setRate(1.0);
    A1->setText(kFastForward);
  }
}

void TForm1::O1Click() {
  // A Video CD in the drive: the dialog starts in its MPEGAV folder.
  QString startFolder;
  const QString track = vcd_track_path(1);
  if (!track.isEmpty()) startFolder = QFileInfo(track).path();
  const QStringList filters = {
      QStringLiteral("*.avi|*.avi"),   QStringLiteral("*.dat|*.dat"),
      QStringLiteral("*.mp3|*.mp3"),   QStringLiteral("*.wav|*.wav"),
      QStringLiteral("*.mpg|*.mpg"),   QStringLiteral("*.rm|*.rm"),
      QStringLiteral("*.wmv|*.wmv"),   QStringLiteral("*.asf|*.asf"),
      QStringLiteral("*.rmvb|*.rmvb"),
      QStringLiteral("所有格式|*.asf;*.dat;*.mp3;*.wav;*.avi;*.rmvb;*.wmv;*.rm;*.mpg;"
                     "*.vob;*.mkv;*.mp4;*.m4a;*.ogg;*.wma;*.flac"),
      QStringLiteral("*.*|*.*")};
  const std::optional<QString> chosen = dialogs.openFile(this, startFolder, filters, 10);
  if (!chosen || chosen->isEmpty()) return;
  current_file = *chosen;
  PlayFile(*chosen, false);
  close_disp();
  playing = true;
  next_song_name->setText(QString::fromStdString(text::file_title(chosen->toStdString())));
  idle_seconds = 0;
}

void TForm1::append_queue_entry(const std::string& number, const std::string& song_name,
                                const std::string& song_path) {
  store::Dataset& q = *dm.song_queue;
  q.append();
  try {
    q.setString("number", number);
    q.setString("song_name", song_name);
    q.setString("song_path", song_path);
    q.post();
  } catch (...) {
    q.cancel();
    throw;
  }
}

std::optional<QString> TForm1::current_song_folder(const store::Dataset* song) {
  store::Dataset& storage = *dm.ADOQuery_manager;
  storage.first();
  if (storage.recordCount() == 0) return std::nullopt;  // dest_d is not even read
  return storage_folder((song ? *song : *dm.ADOQuery_song_lib).asInt("dest_d"));
}

std::optional<QString> TForm1::storage_folder(std::int64_t dest) {
  const std::optional<std::string> folder = store::storageFolder(*dm.ADOQuery_manager, dest);
  if (!folder) return std::nullopt;
  return QString::fromStdString(*folder);
}

void TForm1::N7Click() {
  if (!song_queue_panel->isHidden()) {
    song_queue_panel->hide();
    return;
  }
  refreshQueueGrid();
  song_queue_panel->show();
  song_queue->setFocus();
}

void TForm1::N23Click() {
  store::Dataset& q = *dm.song_queue;
  if (queue_selection_gone_ && !q.isEmpty()) return;  // nothing selected: nothing to delete
  if (q.recordCount() == 1) {
    q.remove();
    next_song_name->setText(kNoNextSong);
  }
  if (q.recordCount() < 2) {
    refreshQueueGrid();
    return;
  }
  q.remove();
  q.first();
  next_song_name->setText(kNextSong + field(q, "song_name"));
  refreshQueueGrid();
}

void TForm1::N24Click() {
  store::Dataset& q = *dm.song_queue;
  if (queue_selection_gone_ && !q.isEmpty()) return;  // nothing selected: nothing to move
  const int n = q.recordCount();
  queue_renumbered_.clear();
  for (int i = 0; i < n; ++i) {
    const std::int64_t id = q.asInt("ID");
    const std::string number = q.asString("number");
    const std::string name = q.asString("song_name");
    const std::string path = q.asString("song_path");
    q.remove();
    append_queue_entry(number, name, path);
    // The row lives on under its new ID, and so does what the stage knows of it.
    const std::int64_t now = last_queue_id();
    queue_renumbered_.emplace_back(id, now);
    if (auto note = queue_notes.find(id); note != queue_notes.end()) {
      QueueNote moved = std::move(note->second);
      queue_notes.erase(note);
      queue_notes[now] = std::move(moved);
    }
    q.first();
    if (!q.isEmpty()) next_song_name->setText(kNextSong + field(q, "song_name"));
  }
  refreshQueueGrid();
}

std::int64_t TForm1::last_queue_id() const {
  // Read without moving the queue's current row.
  const store::Dataset& q = *dm.song_queue;
  const int id = q.fieldIndex("ID");
  if (id < 0 || q.recordCount() == 0) return 0;
  return store::parseWholeNumber(q.textAt(q.recordCount() - 1, id)).value_or(0);
}

bool TForm1::on_queue_row(std::int64_t id, void (TForm1::*key)()) {
  follow_queue_table();
  store::Dataset& q = *dm.song_queue;
  // The operator's own choice on the queue panel, kept by its ID.
  std::optional<std::int64_t> chosen;
  if (!q.isEmpty() && !queue_selection_gone_) chosen = q.asInt("ID");
  const bool wasGone = queue_selection_gone_;
  auto find = [&q](std::int64_t wanted) {
    for (int i = 1, n = q.recordCount(); i <= n; ++i) {
      q.setRecNo(i);
      if (q.asInt("ID") == wanted) return true;
    }
    return false;
  };
  auto giveBack = [&] {
    queue_renumbered_.clear();
    if (chosen && find(*chosen)) {
      queue_selection_gone_ = false;
    } else {
      if (!q.isEmpty()) q.first();
      queue_selection_gone_ = wasGone || chosen.has_value();
    }
    refreshQueueGrid();
  };
  if (!find(id)) {
    giveBack();
    return false;
  }
  queue_selection_gone_ = false;
  queue_renumbered_.clear();
  try {
    (this->*key)();
  } catch (...) {
    giveBack();
    throw;
  }
  for (const auto& [before, after] : queue_renumbered_)
    if (chosen && *chosen == before) {
      chosen = after;
      break;
    }
  giveBack();
  return true;
}

}  // namespace ktv::stage
