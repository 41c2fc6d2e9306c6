/*
 * Passes window messages from posting threads to a reader through a mutex-guarded queue; once
 * closed, it refuses further posts and drops whatever is still queued.
 */
#include "worker/message_queue_window.h"

#include <new>

namespace torvane {

MessageQueueWindow::~MessageQueueWindow() { Close(); }

bool MessageQueueWindow::Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    try {
      queue_.push_back({message, wParam, lParam, nullptr});
    } catch (const std::bad_alloc&) {
      return false;
    }
    // Take the text over only once the post has succeeded: a failed post
    // leaves it with the poster.
    if (message == WM_UPGRADE_STATUS) queue_.back().text = TakeStatusText(lParam);
  }
  arrived_.notify_one();
  return true;
}

std::optional<WindowMessage> MessageQueueWindow::Next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before any waiting, so an entry already queued is returned at once;
  // nullopt means the limit ran out with the queue empty.
  if (!arrived_.wait_for(lock, limit, [this] { return !queue_.empty(); })) return std::nullopt;
  WindowMessage entry = std::move(queue_.front());
  queue_.pop_front();
  return entry;
}

void MessageQueueWindow::Close() {
  // Declared outside the locked block so that the dropped entries are destroyed after the mutex is
  // released.
  std::deque<WindowMessage> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
}

}  // namespace torvane
