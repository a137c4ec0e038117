/*
 * Runs one background thread that takes paths from a mutex-guarded queue, measures each through
 * measureSong, and sends each result back as queued signals. The thread reaches the library in one
 * of two ways. With a lease, it takes the connection for each statement only. Otherwise it opens
 * its own connection lazily, and drops it after an exception or, for a server connection, once the
 * queue empties. enqueue, cancel and the destructor share queue_, stopping_ and working_ under
 * mutex_; cancelCurrent_ is an atomic that the measurement itself polls.
 */
#include "common/loudness/loudness_worker.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "common/loudness/meter.h"
#include "common/loudness/song_measure.h"
#include "common/store/connection_lease.h"
#include "common/store/store.h"

namespace ktv::loudness {

LoudnessWorker::LoudnessWorker(std::string songLibPath, QObject* parent)
    : LoudnessWorker([path = std::move(songLibPath)] { return store::Connection::open(path); },
                     parent) {}

LoudnessWorker::LoudnessWorker(LibraryOpener openLibrary, QObject* parent)
    : QObject(parent), openLibrary_(std::move(openLibrary)) {
  // Started in the body, so every member the loop reads is already initialised.
  thread_ = std::thread([this] { loop(); });
}

LoudnessWorker::LoudnessWorker(std::shared_ptr<store::ConnectionLease> library, QObject* parent)
    : QObject(parent), lease_(std::move(library)) {
  thread_ = std::thread([this] { loop(); });
}

LoudnessWorker::~LoudnessWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Emptying the queue and raising cancelCurrent_ makes the loop leave its current file early;
    // join then waits for it, so the loop never touches a destroyed member.
    queue_.clear();
  }
  cancelCurrent_ = true;
  wake_.notify_all();
  thread_.join();
}

void LoudnessWorker::enqueue(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counters restart only from idle: a batch added while files remain adds to the same
    // progress, so 3 queued and then 2 more gives a total of 5.
    if (!working_ && queue_.empty()) {
      done_ = 0;
      total_ = 0;
    }
    queue_.insert(queue_.end(), paths.begin(), paths.end());
    total_ += static_cast<int>(paths.size());
  }
  wake_.notify_all();
}

void LoudnessWorker::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the files still waiting leave total_; the file in progress still counts and adds to
    // done_ when it ends.
    total_ -= static_cast<int>(queue_.size());
    queue_.clear();
  }
  cancelCurrent_ = true;
}

bool LoudnessWorker::busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return working_ || !queue_.empty();
}

void LoudnessWorker::loop() {
  lowerThisThreadsPriority();
  std::shared_ptr<store::Connection> library;
  for (;;) {
    std::string path;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      path = queue_.front();
      queue_.pop_front();
      working_ = true;
      // Cleared as each file is taken, so a cancel raised while the worker was between files does
      // not stop this one.
      cancelCurrent_ = false;
    }
    bool measured = false;
    std::string problem;
    try {
      SongResult r;
      if (lease_) {
        r = measureSong(
            [this](const std::function<void(store::Connection&)>& f) {
              const store::ConnectionLease::Held held = lease_->take();
              f(*held);
            },
            path, &cancelCurrent_);
      } else {
        if (!library) library = openLibrary_();
        r = measureSong(*library, path, &cancelCurrent_);
      }
      measured = r.outcome == SongResult::Measured || r.outcome == SongResult::AlreadyMeasured;
      problem = problemLine(path, r);
    } catch (const std::exception& e) {
      problem = "loudness: cannot store the figure of \"" + path + "\": " + e.what();
      library.reset();  // opened again for the next file
    }
    if (!problem.empty()) {
      std::fprintf(stderr, "%s\n", problem.c_str());
      std::fflush(stderr);
    }
    bool nowIdle = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      working_ = false;
      nowIdle = queue_.empty();
      ++done_;
    }
    // A server connection is not held while there is nothing to measure.
    if (nowIdle && library && library->kind() == store::StoreKind::Server) library.reset();
    const QString qPath = QString::fromStdString(path);
    const QString qProblem = QString::fromStdString(problem);
    // Queued invocation on this object makes the signals fire on the thread the worker lives in,
    // not on the measuring thread.
    QMetaObject::invokeMethod(
        this, [this, qPath, measured, qProblem] { emit fileDone(qPath, measured, qProblem); },
        Qt::QueuedConnection);
    if (nowIdle) QMetaObject::invokeMethod(this, [this] { emit idle(); }, Qt::QueuedConnection);
  }
}

}  // namespace ktv::loudness
