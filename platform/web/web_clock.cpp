#include "platform/web/web_clock.h"

#include <emscripten.h>

#include <chrono>
#include <cmath>

// web_midi_library.js: waits that suspend the run and give the page's thread
// back to the browser.
extern "C" {
void torvane_web_sleep(double milliseconds);
void torvane_web_wait(double milliseconds);
void torvane_web_wake();
}

namespace torvane {

namespace {

double Milliseconds(Clock::Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

// A timer may fire a little before the time asked (Node's loop keeps a
// millisecond clock of its own): the rest is slept again, so that a pause
// is never shorter than it says.
void WebClock::Sleep(Duration pause) {
  const Duration deadline = Now() + pause;
  for (Duration left = pause; left.count() > 0; left = deadline - Now()) {
    torvane_web_sleep(Milliseconds(left));
  }
}

// `period` is the longest a native clock goes between two looks; here
// nothing can change the word while the run holds the thread, and the
// input's event ends the wait at once, so one look per wake-up is exact.
bool WebClock::WaitWhileEquals(const std::atomic<std::int32_t>& word, std::int32_t value,
                               Duration /*period*/, Duration limit) {
  const Duration deadline = Now() + limit;
  while (word.load(std::memory_order_acquire) == value) {
    const Duration left = deadline - Now();
    if (left.count() <= 0) return false;
    torvane_web_wait(Milliseconds(left));
  }
  return true;
}

void WebClock::Wake(std::atomic<std::int32_t>& /*word*/) noexcept { torvane_web_wake(); }

Clock::Duration WebClock::Now() {
  return Duration(static_cast<Duration::rep>(std::llround(emscripten_get_now() * 1000.0)));
}

}  // namespace torvane
