// The balancer's frame kernel against memcpy of the same buffer, in the same run.
// Goal: the kernel moves at least half as many bytes per second as memcpy.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "stage/balancer/balancer.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double bytesPerSecond(std::size_t bytes, F&& work) {
  // Enough repetitions for about 0.3 s, best of five.
  std::size_t reps = 1;
  // Doubles the repetition count until one batch takes more than 0.05 s, then scales it to about
  // 0.3 s. For example, if 64 repetitions took 0.08 s, the count becomes 64 * 0.3 / 0.08 + 1 =
  // 241.
  for (;;) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < reps; ++i) work();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s > 0.05) {
      reps = std::size_t(double(reps) * 0.3 / s) + 1;
      break;
    }
    reps *= 2;
  }
  // Keeps the fastest of the five timed rounds as bytes times repetitions over seconds, so a round
  // slowed by other work does not lower the figure.
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < reps; ++i) work();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, double(bytes) * double(reps) / s);
  }
  return best;
}

// Each measured lambda stores one byte of its output here; the stores to a volatile must happen,
// so the copy or kernel result is observed.
volatile unsigned char g_sink;

}  // namespace

int main() {
  std::printf("balancer kernel vs memcpy (goal: ratio >= 0.50)\n");
  std::printf("%-8s %-8s %-8s %12s %12s %8s\n", "bits", "buffer", "mode", "kernel GB/s", "memcpy GB/s",
              "ratio");
  bool allMet = true;
  for (std::size_t size : {std::size_t(64) * 1024, std::size_t(4) * 1024 * 1024}) {
    std::vector<std::uint8_t> data(size), copy(size);
    // Fills the buffer with a varying byte pattern rather than zeros.
    for (std::size_t i = 0; i < size; ++i) data[i] = std::uint8_t(i * 31 + 7);
    // The memcpy baseline is measured once per buffer size and shared by all eight kernel rows of
    // that size.
    const double mem = bytesPerSecond(size, [&] {
      std::memcpy(copy.data(), data.data(), size);
      g_sink = copy[size / 2];
    });
    for (int bits : {8, 16, 24, 32}) {
      for (auto mode : {ktv::stage::acLeft, ktv::stage::acRight}) {
        const double kernel = bytesPerSecond(size, [&] {
          // The kernel is handed data itself, the same buffer the memcpy baseline read from.
          ktv::stage::balance_frames(data.data(), size, bits, mode);
          g_sink = data[size / 2];
        });
        const double ratio = kernel / mem;
        // allMet only chooses the closing line; main returns 0 either way.
        allMet = allMet && ratio >= 0.5;
        std::printf("%-8d %-8s %-8s %12.2f %12.2f %8.2f%s\n", bits, size < 1000000 ? "64 KiB" : "4 MiB",
                    mode == ktv::stage::acLeft ? "acLeft" : "acRight", kernel / 1e9, mem / 1e9, ratio,
                    ratio >= 0.5 ? "" : "  (below goal)");
      }
    }
  }
  std::printf("%s\n", allMet ? "all figures meet the goal" : "some figures are below the goal");
  return 0;
}
