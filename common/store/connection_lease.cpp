#include "common/store/connection_lease.h"

namespace ktv::store {

ConnectionLease::ConnectionLease(Opener open) : open_(std::move(open)) {}

ConnectionLease::~ConnectionLease() = default;

ConnectionLease::Held::~Held() {
  // Noted while still held: the next job sees the state this one left.
  if (lease_ && lock_.owns_lock() && connection_)
    lease_->lost_ = connection_->lost();
}

ConnectionLease::Held ConnectionLease::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!connection_) {
    try {
      connection_ = open_();
    } catch (...) {
      lost_ = true;
      throw;
    }
  }
  return Held(this, std::move(lock), connection_);
}

bool ConnectionLease::lost() const { return lost_.load(); }

}  // namespace ktv::store
