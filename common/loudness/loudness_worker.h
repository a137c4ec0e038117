// Measuring in the background: a thread of its own (low CPU and I/O priority) that measures the
// files it is given, one after the other, on a library connection of its own, and stores their
// figures. The window that owns it is told of each file on its own thread; a measurement never
// holds up the window or playback. Destroying the worker stops the file being measured.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ktv::store {
class Connection;
class ConnectionLease;
}

namespace ktv::loudness {

class LoudnessWorker : public QObject {
  Q_OBJECT
 public:
  // songLibPath: the library file the figures go into.
  explicit LoudnessWorker(std::string songLibPath, QObject* parent = nullptr);
  // openLibrary: opens the library the figures go into (on the worker's thread, again after a
  // failure); a venue's library: store::openLibrary of its folder.
  using LibraryOpener = std::function<std::shared_ptr<store::Connection>()>;
  explicit LoudnessWorker(LibraryOpener openLibrary, QObject* parent = nullptr);
  // On a connection shared with other work, taken for each file's statements only (never while
  // the file is measured).
  explicit LoudnessWorker(std::shared_ptr<store::ConnectionLease> library,
                          QObject* parent = nullptr);
  ~LoudnessWorker() override;

  // Queues files to be measured (a file already measured is passed over quickly).
  void enqueue(const std::vector<std::string>& paths);
  // Drops the files still waiting and stops the one being measured.
  void cancel();
  bool busy() const;
  // Files handled since the worker last fell idle, and files queued in that time.
  int done() const { return done_.load(); }
  int total() const { return total_.load(); }

 signals:
  // A file was handled: measured, found measured already, or given up (problem: the staff's
  // line, also written to standard error).
  void fileDone(const QString& path, bool measured, const QString& problem);
  // The queue is empty again.
  void idle();

 private:
  void loop();
  LibraryOpener openLibrary_;
  std::shared_ptr<store::ConnectionLease> lease_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  bool working_ = false;
  std::atomic<bool> cancelCurrent_{false};
  std::atomic<int> done_{0};
  std::atomic<int> total_{0};
  std::thread thread_;
};

}  // namespace ktv::loudness
