#include "stage/change_watcher.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace ktv::stage {

namespace {

// The library's copies in the stage (random play's, the phone search's) hold song_lib only.
constexpr const char* kLibraryTable = "song_lib";

}  // namespace

ChangeWatcher::ChangeWatcher(std::shared_ptr<store::Connection> library,
                             std::shared_ptr<store::Connection> queue, QObject* parent)
    : QObject(parent) {
  setObjectName(QStringLiteral("change_watcher"));
  library_interval_ = new QTimer(this);
  library_interval_->setSingleShot(true);
  library_interval_->setInterval(kLibraryIntervalMs);
  connect(library_interval_, &QTimer::timeout, this, [this] { libraryIntervalOver(); });
  watch(library, true, false);
  watch(queue, false, true);
}

ChangeWatcher::~ChangeWatcher() = default;

void ChangeWatcher::watch(const std::shared_ptr<store::Connection>& connection, bool library,
                          bool queue) {
  if (!connection || connection->kind() != store::StoreKind::Server) return;
  for (Watched& w : watched_) {
    if (w.connection == connection) {
      w.library = w.library || library;
      w.queue = w.queue || queue;
      return;
    }
  }
  if (connection->socketDescriptor() < 0) return;
  Watched w{connection, library, queue, nullptr};
  listen(w);
  watched_.push_back(std::move(w));
}

// A notifier goes later: it may be the one whose signal is being handled.
void ChangeWatcher::drop(Watched& w) {
  if (!w.notifier) return;
  w.notifier->setEnabled(false);
  w.notifier->deleteLater();
  w.notifier = nullptr;
}

void ChangeWatcher::listen(Watched& w) {
  drop(w);
  const int fd = w.connection->socketDescriptor();
  if (fd < 0) return;
  w.notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(w.notifier, &QSocketNotifier::activated, this, [this] { takeNotifications(); });
}

void ChangeWatcher::suspend() {
  for (Watched& w : watched_) drop(w);
}

void ChangeWatcher::rewatch() {
  for (Watched& w : watched_) {
    listen(w);  // the connection's socket is a new one
    // What changed while the connection was away was never told: told once now.
    queue_seen_ = queue_seen_ || w.queue;
    library_seen_ = library_seen_ || w.library;
  }
  takeNotifications();
}

void ChangeWatcher::collect() {
  bool lost = false;
  for (Watched& w : watched_) {
    if (!w.notifier || !w.notifier->isEnabled()) continue;
    std::vector<store::Notification> got;
    try {
      got = w.connection->pollNotifications();
    } catch (const std::exception& e) {
      // A broken connection: the socket, readable for good now, is no longer watched until the
      // connection is made again.
      std::fprintf(stderr, "stage: %s\n", e.what());
      w.notifier->setEnabled(false);
      lost = true;
      continue;
    }
    const std::string roomChannel = store::roomChannel(w.connection->room());
    for (const store::Notification& n : got) {
      if (w.queue && n.channel == roomChannel) queue_seen_ = true;
      if (w.library && n.channel == store::kLibraryChannel && n.payload == kLibraryTable)
        library_seen_ = true;
    }
  }
  if (lost) emit connectionLost();
}

void ChangeWatcher::takeNotifications() {
  collect();
  // Inside one of our own handlers (one that ran the event loop): that call tells of them.
  if (taking_) return;
  taking_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{taking_};
  // What the handlers read may bring further notifications in with it (the server sends them
  // whatever the connection is doing), and the socket then has nothing left to wake us with:
  // they are taken in before going back to sleep.
  for (int round = 0; round < 8; ++round) {
    if (!queue_seen_ && !library_seen_) return;
    const bool queue = std::exchange(queue_seen_, false);
    const bool library = std::exchange(library_seen_, false);
    if (queue) emit queueChanged();
    if (library) libraryChangedNow();
    collect();
  }
  // Changes keep coming faster than they are handled: the rest after other events.
  if (queue_seen_ || library_seen_) QTimer::singleShot(0, this, [this] { takeNotifications(); });
}

void ChangeWatcher::libraryChangedNow() {
  if (library_interval_->isActive()) {
    library_pending_ = true;  // told at the end of the interval
    return;
  }
  library_pending_ = false;
  library_interval_->start();
  ++library_reloads_;
  emit libraryChanged();
}

void ChangeWatcher::libraryIntervalOver() {
  if (!library_pending_) return;
  library_pending_ = false;
  library_interval_->start();
  ++library_reloads_;
  emit libraryChanged();
}

}  // namespace ktv::stage
