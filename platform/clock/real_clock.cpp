#include "platform/clock/real_clock.h"

#include <algorithm>
#include <thread>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <timeapi.h>
#elif defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace torvane {
namespace {

using std::chrono::microseconds;

// Blocks while `word` holds `value`, for at most `timeout`; may return early
// (spuriously or on a wake). Platforms without an address wait just sleep.
void WaitOnWord(const std::atomic<std::int32_t>& word, std::int32_t value, microseconds timeout) {
#if defined(_WIN32)
  auto ms = static_cast<DWORD>((timeout.count() + 999) / 1000);
  // WaitOnAddress compares the bytes at the address; std::atomic<int32_t> is
  // a plain 32-bit word on every compiler we build with.
  WaitOnAddress(const_cast<std::atomic<std::int32_t>*>(&word), &value, sizeof value, ms);
#elif defined(__linux__)
  static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t));
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  ts.tv_nsec = static_cast<long>((timeout.count() % 1000000) * 1000);
  syscall(SYS_futex, const_cast<std::atomic<std::int32_t>*>(&word), FUTEX_WAIT_PRIVATE, value, &ts,
          nullptr, 0);
#else
  (void)word;
  (void)value;
  std::this_thread::sleep_for(timeout);
#endif
}

}  // namespace

void RealClock::Sleep(Duration pause) {
#if defined(_WIN32)
  // Sleep() honours the 1 ms resolution that FineTimerScope asks for;
  // sleep_for on mingw rounds through other timers.
  ::Sleep(static_cast<DWORD>((pause.count() + 999) / 1000));
#else
  std::this_thread::sleep_for(pause);
#endif
}

bool RealClock::WaitWhileEquals(const std::atomic<std::int32_t>& word, std::int32_t value,
                                Duration period, Duration limit) {
  const auto deadline = Now() + limit;
  for (;;) {
    if (word.load(std::memory_order_acquire) != value) return true;
    const auto now = Now();
    if (now >= deadline) return false;
    const auto slice = std::min(period, deadline - now);
    if (early_wake_) {
      WaitOnWord(word, value, slice);
    } else {
      Sleep(slice);
    }
  }
}

void RealClock::Wake(std::atomic<std::int32_t>& word) noexcept {
  if (!early_wake_) return;
#if defined(_WIN32)
  WakeByAddressAll(&word);
#elif defined(__linux__)
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
#else
  (void)word;
#endif
}

Clock::Duration RealClock::Now() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

void RealClock::BeginFineResolution() {
  const std::lock_guard lock(fine_mutex_);
  if (fine_holds_++ == 0) fine_timer_.emplace();
}

void RealClock::EndFineResolution() {
  const std::lock_guard lock(fine_mutex_);
  if (--fine_holds_ == 0) fine_timer_.reset();
}

FineTimerScope::FineTimerScope() {
#if defined(_WIN32)
  held_ = timeBeginPeriod(1) == TIMERR_NOERROR;
#endif
}

FineTimerScope::~FineTimerScope() {
#if defined(_WIN32)
  if (held_) timeEndPeriod(1);
#endif
}

}  // namespace torvane
