#include "apps/dialog/framework/win_thread.h"

#include <atomic>
#include <chrono>
#include <system_error>

namespace torvane {

namespace {
std::atomic<std::uint32_t> g_next_thread_id{1};

// How often the idle message loop looks up; a message or a quit wakes it at
// once, this only bounds the wait.
constexpr std::chrono::milliseconds kIdleLook{500};
}  // namespace

// Posts fail until the thread runs.
CWinThread::CWinThread() { queue_.Close(); }

CWinThread::~CWinThread() { QuitAndJoin(); }

bool CWinThread::CreateThread() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return false;
  queue_.TakeAll();
  queue_.Reopen();
  m_nThreadID = g_next_thread_id.fetch_add(1);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    queue_.Close();
    return false;
  }
  return true;
}

bool CWinThread::PostThreadMessage(std::uint32_t message, std::uintptr_t wParam,
                                   std::intptr_t lParam) {
  return queue_.Push(Message{message, wParam, lParam});
}

void CWinThread::QuitAndJoin() {
  // The messages already queued are still handled; nothing new is taken.
  queue_.Close();
  std::lock_guard lock(mutex_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CWinThread::Run() {
  if (InitInstance()) {
    while (!queue_.Drained()) {
      if (const auto next = queue_.PopFor(kIdleLook))
        OnThreadMessage(next->message, next->wParam, next->lParam);
    }
  }
  ExitInstance();
}

}  // namespace torvane
