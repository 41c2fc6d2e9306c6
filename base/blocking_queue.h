// A queue between threads: any number of producers, consumers that wait for
// the next item for at most as long as they say. Every wait is bounded; a
// consumer that must wait "until there is something" loops on PopFor and
// looks at its own reasons to stop in between.
//
// Close refuses further pushes but keeps what is queued, so that a consumer
// can finish the items it was promised; Drained tells it when it has.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace torvane {

template <class T>
class BlockingQueue {
 public:
  // False, with `item` left as it was, once the queue is closed or when
  // there is no memory for it: the caller still owns what it offered.
  bool Push(T&& item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return false;
      try {
        items_.push_back(std::move(item));  // strong guarantee: nothing moved on failure
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    arrived_.notify_one();
    return true;
  }
  bool Push(const T& item) {
    T copy(item);
    return Push(std::move(copy));
  }

  // The oldest item, without waiting.
  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lock(mutex_);
    return TakeFront();
  }

  // The oldest item, waiting up to `limit` for one; nothing when none came
  // in time, or at once when the queue is closed and empty.
  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, limit, [this] { return closed_ || !items_.empty(); });
    return TakeFront();
  }

  // Pushes fail from now on; waiting consumers wake up.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    arrived_.notify_all();
  }
  // Accepts pushes again (a thread started anew).
  void Reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
  }

  // Closed, and nothing left to take.
  bool Drained() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_ && items_.empty();
  }

  // Everything queued, oldest first; the queue is empty afterwards. The
  // items are destroyed by the caller, outside the lock.
  std::deque<T> TakeAll() {
    std::deque<T> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(items_);
    return taken;
  }

 private:
  std::optional<T> TakeFront() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace torvane
