// Latency of an async from a thread outside the pool (the main thread, as
// pagehost's host link submits work) until the task starts, on a pool
// that has come to rest between samples. With "--reactor" a far timer
// keeps the reactor alive, so that a worker sleeps in epoll_wait; without
// it the workers sleep on the pool's condition variable.
//
// Prints one line: mode, samples, median, 99th percentile and maximum in
// microseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "dispatch/Semaphore.h"
#include "dispatch/SerialQueue.h"
#include "dispatch/Timer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSamples = 1000;
// Long enough for the pool to come to rest between samples.
constexpr auto kPause = std::chrono::milliseconds(2);

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool withReactor = argc > 1 && std::strcmp(argv[1], "--reactor") == 0;
  auto queue = dispatch::SerialQueue::create("latency");
  std::shared_ptr<dispatch::Timer> far;
  if (withReactor) {
    far = dispatch::Timer::oneShot(std::chrono::hours(1), queue, [] {});
  }
  // Warm up: the pool's threads exist before the first sample.
  dispatch::Semaphore warm(0);
  queue->async([&] { warm.signal(); });
  warm.wait();

  std::vector<double> samples;
  samples.reserve(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    std::this_thread::sleep_for(kPause);
    dispatch::Semaphore ran(0);
    Clock::time_point started;
    const Clock::time_point submitted = Clock::now();
    queue->async([&] {
      started = Clock::now();
      ran.signal();
    });
    ran.wait();
    samples.push_back(micros(started - submitted));
  }
  if (far) far->cancel();
  std::sort(samples.begin(), samples.end());
  std::printf("%s %d %.1f %.1f %.1f\n", withReactor ? "reactor" : "no-reactor",
              kSamples, samples[samples.size() / 2],
              samples[samples.size() * 99 / 100], samples.back());
  return 0;
}
