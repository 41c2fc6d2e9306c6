/*
 * Runs a worker thread that handles posted messages one at a time, in posting order.
 * PostThreadMessage queues a message under the mutex and wakes Run, which passes it to
 * OnThreadMessage on the worker. QuitAndJoin refuses further messages, then waits for the worker
 * to end.
 */
#include "framework/win_thread.h"

#include <atomic>
#include <system_error>

namespace torvane {

namespace {
std::atomic<std::uint32_t> g_next_thread_id{1};
}

CWinThread::~CWinThread() { QuitAndJoin(); }

bool CWinThread::CreateThread() {
  {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return false;
    accepting_ = true;
    quit_ = false;
  }
  m_nThreadID = g_next_thread_id.fetch_add(1);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    return false;
  }
  return true;
}

bool CWinThread::PostThreadMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    queue_.push_back({message, wParam, lParam});
  }
  wake_.notify_one();
  return true;
}

void CWinThread::QuitAndJoin() {
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    quit_ = true;
  }
  wake_.notify_one();
  // A thread cannot join itself, so a call from the worker only requests the quit.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CWinThread::Run() {
  if (InitInstance()) {
    for (;;) {
      Message next{};
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        // Quitting alone does not end the loop: messages accepted earlier are handled first.
        if (queue_.empty()) break;
        next = queue_.front();
        queue_.pop_front();
      }
      OnThreadMessage(next.message, next.wParam, next.lParam);
    }
  }
  ExitInstance();
}

}  // namespace torvane
