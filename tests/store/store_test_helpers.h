// Small helpers the store's tests on a server share.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/store/store.h"

namespace ktv::test {

// What `f` threw as the store's Error, or "(no error)".
inline std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const store::Error& e) {
    return e.what();
  }
  return "(no error)";
}

// Appends a row with this number to the request queue the connection sees.
inline void appendQueue(const std::shared_ptr<store::Connection>& c, const std::string& number) {
  store::Dataset ds(c);
  ds.setQuery(store::queries::requestQueue());
  ds.open();
  ds.append();
  ds.setString("number", number);
  ds.post();
}

// Polls `f` until it is true or `seconds` have passed.
inline bool eventually(const std::function<bool()>& f, int seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

}  // namespace ktv::test
