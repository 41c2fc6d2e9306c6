#include "sim/sim_scheduler.h"

#include <algorithm>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace torvane {

SimScheduler::SimScheduler(SimTimeMode mode)
    : mode_(mode), origin_(std::chrono::steady_clock::now()) {
  dispatcher_ = std::thread([this] { Loop(); });
}

SimScheduler::~SimScheduler() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  immediate_.Close();
  changes_.fetch_add(1, std::memory_order_release);
  finished_.notify_all();
  moved_.notify_all();
  dispatcher_.join();
}

void SimScheduler::HandOver(Handoff handoff) {
  immediate_.Push(std::move(handoff));
  // After the push: a dispatcher spinning towards a deadline that sees the
  // change finds the hand-off.
  changes_.fetch_add(1, std::memory_order_release);
}

SimScheduler::Duration SimScheduler::RealNow() const {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - origin_);
}

SimScheduler::Duration SimScheduler::Now() const {
  if (mode_ == SimTimeMode::kReal) return RealNow();
  std::lock_guard<std::mutex> lock(mutex_);
  return virtual_now_;
}

void SimScheduler::Schedule(Duration delay, Task task, const void* owner) {
  ScheduleAt(Now() + std::max(delay, Duration{0}), std::move(task), owner);
}

void SimScheduler::ScheduleAt(Duration due, Task task, const void* owner) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Virtual time never runs backwards: a task for the past runs "now".
    if (mode_ == SimTimeMode::kVirtual) due = std::max(due, virtual_now_);
    timed_.emplace(std::make_pair(due, next_sequence_++), Timed{std::move(task), owner});
  }
  // The dispatcher may be asleep until a later deadline, or for good.
  if (mode_ == SimTimeMode::kReal) HandOver(Handoff{});
}

void SimScheduler::Cancel(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(timed_, [owner](const auto& entry) { return entry.second.owner == owner; });
}

void SimScheduler::RunNow(const Task& task) {
  if (OnDispatcher()) {
    task();
    return;
  }
  bool done = false;
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return;
  HandOver(Handoff{&task, &done});
  finished_.wait(lock, [&] { return done || stopping_; });
}

bool SimScheduler::AdvanceTo(Duration until, const std::function<bool()>& stop) {
  if (mode_ != SimTimeMode::kVirtual || OnDispatcher()) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  Waiter me{until, stop ? &stop : nullptr, std::this_thread::get_id()};
  woken_.erase(me.thread);
  waiters_.push_back(&me);
  moved_.notify_all();
  for (;;) {
    EndWaitsThatAreOver();
    if (me.over || stopping_) break;
    if (driving_) {
      moved_.wait(lock);
      continue;
    }
    driving_ = true;
    Step(lock);
    driving_ = false;
    moved_.notify_all();
  }
  std::erase(waiters_, &me);
  woken_[me.thread] = std::chrono::steady_clock::now();
  moved_.notify_all();
  return me.stopped;
}

void SimScheduler::NoteActing() {
  if (mode_ != SimTimeMode::kVirtual || OnDispatcher()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  woken_[std::this_thread::get_id()] = std::chrono::steady_clock::now();
}

bool SimScheduler::EndWaitsThatAreOver() {
  bool any = false;
  for (Waiter* waiter : waiters_) {
    if (waiter->over) continue;
    // Every task due at its very end runs before a wait ends by the time.
    const bool due_within = !timed_.empty() && timed_.begin()->first.first <= waiter->until;
    waiter->stopped = waiter->stop != nullptr && (*waiter->stop)();
    waiter->over = waiter->stopped || (virtual_now_ >= waiter->until && !due_within);
    if (!waiter->over) continue;
    // From here on it counts as acting, before it has even left.
    woken_[waiter->thread] = std::chrono::steady_clock::now();
    any = true;
  }
  if (any) moved_.notify_all();
  return any;
}

void SimScheduler::LetWokenThreadsAct(std::unique_lock<std::mutex>& lock) {
  while (!woken_.empty() && !stopping_) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(woken_, [now](const auto& entry) { return now - entry.second >= kWokenGrace; });
    if (woken_.empty()) return;
    const auto earliest =
        std::min_element(woken_.begin(), woken_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    moved_.wait_until(lock, earliest->second + kWokenGrace);
  }
}

void SimScheduler::Step(std::unique_lock<std::mutex>& lock) {
  LetWokenThreadsAct(lock);
  if (stopping_ || EndWaitsThatAreOver()) return;
  Duration end = Duration::max();
  for (const Waiter* waiter : waiters_) {
    if (!waiter->over) end = std::min(end, waiter->until);
  }
  if (timed_.empty() || timed_.begin()->first.first > end) {
    virtual_now_ = std::max(virtual_now_, end);
    return;
  }
  auto node = timed_.extract(timed_.begin());
  virtual_now_ = std::max(virtual_now_, node.key().first);
  // The task runs on the dispatcher, not here: callbacks must arrive on
  // the driver's thread, whatever thread moves time on.
  bool done = false;
  HandOver(Handoff{&node.mapped().task, &done});
  finished_.wait(lock, [&] { return done || stopping_; });
}

void SimScheduler::Loop() {
#if defined(__linux__)
  // A timed wait may end up to the thread's timer slack (50 µs by default)
  // late; twice per simulated round trip that is 5 % of a 2 ms link.
  if (mode_ == SimTimeMode::kReal) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  // How long the dispatcher sleeps when nothing is due: a hand-off wakes it
  // at once, this only bounds the wait.
  constexpr Duration kIdleLook = std::chrono::milliseconds(100);
  const auto run = [this](const Handoff& handoff) {
    if (handoff.task == nullptr) return;
    (*handoff.task)();
    std::lock_guard<std::mutex> lock(mutex_);
    *handoff.done = true;
    finished_.notify_all();
  };
  for (;;) {
    Duration wait = kIdleLook;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stopping_) {
        // Anyone still waiting for a task is released without it.
        immediate_.TakeAll();
        finished_.notify_all();
        return;
      }
    }
    if (auto handoff = immediate_.TryPop()) {
      run(*handoff);
      continue;
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (mode_ == SimTimeMode::kReal && !timed_.empty()) {
        const Duration due = timed_.begin()->first.first;
        if (due <= RealNow()) {
          Task task = std::move(timed_.begin()->second.task);
          timed_.erase(timed_.begin());
          lock.unlock();
          task();
          continue;
        }
        // Sleep until shortly before the deadline, then stay on the CPU for
        // the rest: a thread woken by a timer runs when the system gets round
        // to it, which on a busy machine is well after the deadline, and a
        // late task is a slower link than the one simulated.
        if (due - RealNow() > kSpinMargin) {
          wait = std::min(wait, due - kSpinMargin - RealNow());
        } else {
          const std::uint64_t seen = changes_.load(std::memory_order_relaxed);
          lock.unlock();
          // New work (an earlier task, a hand-off, stopping) ends the spin early.
          while (RealNow() < due && changes_.load(std::memory_order_acquire) == seen) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
          }
          continue;
        }
      }
    }
    if (auto handoff = immediate_.PopFor(wait)) run(*handoff);
  }
}

}  // namespace torvane
