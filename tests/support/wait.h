// Waiting on the event loop for something to happen, with a generous timeout.
#pragma once

#include <functional>

namespace ktv::test {

// Runs the event loop until pred() holds or ms pass; returns pred().
bool waitUntil(const std::function<bool()>& pred, int ms = 20000);

}  // namespace ktv::test
