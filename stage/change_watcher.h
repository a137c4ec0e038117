// What other programs change on a server venue, told to the stage as it happens.
//
// The server's tables notify on commit (LISTEN/NOTIFY: the room's queue on the room's channel,
// the library on the library channel). A socket notifier on each server connection wakes the GUI
// thread when the server sends something; the watcher then takes the notifications in and tells:
//  - queueChanged() at once for every change of the room's queue;
//  - libraryChanged() for changes of the song library, at most once per library interval (5 s):
//    the first change at once, the changes that follow within the interval together at its end,
//    so a long import committing every 200 ms has the room reload its copies every 5 s, and the
//    last change is never left out.
// A connection the server drops (the server stopped, the link broke) is told by connectionLost()
// and no longer watched; once it is made again, rewatch() watches its new socket.
// On a venue of files there is nothing to watch (the stage checks the files' data versions).
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>
#include <vector>

#include "common/store/store.h"

namespace ktv::stage {

class ChangeWatcher : public QObject {
  Q_OBJECT
 public:
  static constexpr int kLibraryIntervalMs = 5000;

  // library: the connection whose library notifications count; queue: the one whose notifications
  // of the room's queue count (it may be the same connection). Connections to files are not
  // watched.
  ChangeWatcher(std::shared_ptr<store::Connection> library, std::shared_ptr<store::Connection> queue,
                QObject* parent = nullptr);
  ~ChangeWatcher() override;

  // A server connection is being watched.
  bool active() const { return !watched_.empty(); }
  // How many times libraryChanged() was emitted (for tests).
  int libraryReloads() const { return library_reloads_; }
  // The last libraryChanged() is less than the interval old, or one is waiting for its end.
  bool libraryReloadDue() const { return library_pending_ || library_interval_->isActive(); }
  // Takes in what the connections were sent and tells of it. The socket notifiers call it; it can
  // be called at any time (it never waits for the server).
  void takeNotifications();
  // The connections were found lost: their sockets are no longer watched.
  void suspend();
  // The connections were made again: their new sockets are watched, and queueChanged() and
  // libraryChanged() told once for whatever changed while they were away.
  void rewatch();

 signals:
  void queueChanged();
  void libraryChanged();
  // A watched connection was found lost.
  void connectionLost();

 private:
  struct Watched {
    std::shared_ptr<store::Connection> connection;
    bool library = false;  // its library notifications count
    bool queue = false;    // its queue notifications count
    QSocketNotifier* notifier = nullptr;
  };
  void watch(const std::shared_ptr<store::Connection>& connection, bool library, bool queue);
  void collect();  // takes in what the connections were sent
  void listen(Watched& w);  // a notifier on the connection's socket
  void drop(Watched& w);    // no notifier
  void libraryChangedNow();
  void libraryIntervalOver();

  std::vector<Watched> watched_;
  QTimer* library_interval_ = nullptr;  // runs while the last reload is less than 5 s old
  bool library_pending_ = false;        // a change came in during the interval
  int library_reloads_ = 0;
  bool queue_seen_ = false;    // taken in, not yet told
  bool library_seen_ = false;
  bool taking_ = false;
};

}  // namespace ktv::stage
