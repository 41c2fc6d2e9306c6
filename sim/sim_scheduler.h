// The simulated driver's one dispatcher thread and its timeline.
//
// Everything the simulation does "later" (a message arriving after its wire
// time, a device answering, a callback) is a task on this timeline, run on the
// dispatcher thread as a driver's callbacks would be.
//
// Virtual time: the timeline stands still until a thread drives it with
// AdvanceTo; every task due on the way then runs on the dispatcher, one after
// the other, while the driving thread waits. Runs are therefore deterministic
// and a one-second pause costs no wall time.
// Real time: tasks run at their steady_clock deadlines without being driven.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/blocking_queue.h"

namespace torvane {

enum class SimTimeMode { kVirtual, kReal };

class SimScheduler {
 public:
  using Duration = std::chrono::microseconds;
  using Task = std::function<void()>;

  explicit SimScheduler(SimTimeMode mode);
  // Stops the dispatcher; tasks not yet run are dropped.
  ~SimScheduler();
  SimScheduler(const SimScheduler&) = delete;
  SimScheduler& operator=(const SimScheduler&) = delete;

  SimTimeMode mode() const { return mode_; }

  // Virtual time, or steady time since construction.
  Duration Now() const;

  // Runs `task` on the dispatcher at Now() + delay. Tasks due at the same
  // instant run in the order they were scheduled. `owner` only tags the task
  // for Cancel.
  void Schedule(Duration delay, Task task, const void* owner = nullptr);
  // The same at an absolute time on this timeline; a time already past runs
  // as soon as possible.
  void ScheduleAt(Duration due, Task task, const void* owner = nullptr);
  // Drops every task of `owner` not yet started.
  void Cancel(const void* owner);

  // Runs `task` on the dispatcher ahead of every timed task and returns once
  // it has finished, so anything the dispatcher was running has finished too.
  // Called on the dispatcher itself, it runs inline.
  void RunNow(const Task& task);

  bool OnDispatcher() const { return std::this_thread::get_id() == dispatcher_.get_id(); }

  // Virtual time only: moves time forward to `until`, running every task due
  // on the way. Stops right after the first task after which `stop` holds
  // (and returns true); `stop` is also looked at before anything runs. A
  // call from the dispatcher thread runs nothing and returns false: a
  // callback that waited for time to pass would wait for itself.
  //
  // Several threads may wait at once (one upgrade run per device): time then
  // moves no further than the earliest of their ends, and a thread whose
  // wait is over gets to act before time moves again, until it waits once
  // more or kWokenGrace of real time has gone by (a thread that waits no
  // more). Otherwise one run's long wait would stretch another's short one,
  // and a run would depend on how the threads happened to be scheduled.
  bool AdvanceTo(Duration until, const std::function<bool()>& stop = {});

  // Virtual time: the calling thread is acting on the simulation (opening a
  // port, sending) and will wait on the timeline before long; time stands
  // still for it as for a thread whose wait just ended. A thread that has
  // never waited yet (a run just started) is known from its first action.
  void NoteActing();

 private:
  struct Timed {
    Task task;
    const void* owner;
  };
  // A task for the dispatcher to run at once, and where to say it has.
  // Without a task it only wakes the dispatcher (a new timed task, a stop).
  struct Handoff {
    const Task* task = nullptr;
    bool* done = nullptr;
  };

  void HandOver(Handoff handoff);

  void Loop();
  Duration RealNow() const;

  const SimTimeMode mode_;
  const std::chrono::steady_clock::time_point origin_;

  mutable std::mutex mutex_;
  // Tells the threads waiting for a hand-off that it is done.
  std::condition_variable finished_;
  // Ordered by due time, then by the order of scheduling.
  std::map<std::pair<Duration, std::uint64_t>, Timed> timed_;
  std::uint64_t next_sequence_ = 0;
  // What the dispatcher waits on between tasks; its lock is always taken
  // last, after mutex_ or alone.
  BlockingQueue<Handoff> immediate_;
  Duration virtual_now_{0};
  bool stopping_ = false;
  // Bumped after every hand-off (a new timed task in real time, a stop)
  // whenever the dispatcher has something new to look at; read without a
  // lock while it spins towards a deadline.
  std::atomic<std::uint64_t> changes_{0};
  // Real time: how long before a deadline the dispatcher stops sleeping.
  static constexpr Duration kSpinMargin{200};

  // A thread waiting in AdvanceTo.
  struct Waiter {
    Duration until;
    const std::function<bool()>* stop;
    std::thread::id thread;
    bool over = false;     // its wait has ended
    bool stopped = false;  // ...because `stop` held
  };
  // All with mutex_ held. Ends the waits that are over; says whether any did.
  bool EndWaitsThatAreOver();
  // Waits (in real time) for the threads whose wait ended to act.
  void LetWokenThreadsAct(std::unique_lock<std::mutex>& lock);
  // Runs the next task due before every waiter's end, or moves time to the
  // earliest end.
  void Step(std::unique_lock<std::mutex>& lock);

  // How long a thread whose wait ended may take to wait again before time
  // moves on without it.
  static constexpr std::chrono::milliseconds kWokenGrace{30};
  std::vector<Waiter*> waiters_;
  // Threads whose wait ended, with when: time stands still for them.
  std::map<std::thread::id, std::chrono::steady_clock::time_point> woken_;
  // One waiter at a time moves time on; the others wait for `moved_`.
  bool driving_ = false;
  std::condition_variable moved_;
  std::thread dispatcher_;
};

}  // namespace torvane
