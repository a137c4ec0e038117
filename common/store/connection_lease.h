// One connection that several background jobs take in turn. A room's screen holds two server
// connections: the window's own, and one its background work (the phone search, random play's
// copy of the library, loudness measuring) shares. A job takes the connection for its statements
// only and gives it back at once; one that finds another job holding it waits for it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "common/store/store.h"

namespace ktv::store {

class ConnectionLease {
 public:
  using Opener = std::function<std::shared_ptr<Connection>()>;
  // open: makes the connection, on first use and again after it could not be made.
  explicit ConnectionLease(Opener open);
  ~ConnectionLease();
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;

  // The connection, while a job holds it.
  class Held {
   public:
    ~Held();
    Held(Held&&) = default;
    Held& operator=(Held&&) = delete;
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }
    const std::shared_ptr<Connection>& connection() const { return connection_; }

   private:
    friend class ConnectionLease;
    Held(ConnectionLease* lease, std::unique_lock<std::mutex> lock, std::shared_ptr<Connection> c)
        : lease_(lease), lock_(std::move(lock)), connection_(std::move(c)) {}
    ConnectionLease* lease_;
    std::unique_lock<std::mutex> lock_;
    std::shared_ptr<Connection> connection_;
  };

  // Waits while another job holds it; opens it first when need be (the opener's Error then).
  // A server connection the server dropped is made again by its next statement.
  Held take();
  // Whether the connection, as its last statement left it, is lost (see Connection::lost);
  // false before it was first opened. Does not wait for the holder.
  bool lost() const;

 private:
  Opener open_;
  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  std::atomic<bool> lost_{false};
};

}  // namespace ktv::store
