// A thread with a message queue of its own, in the shape the worker needs:
// thread messages are posted to it and handled one at a time, in order, on
// that thread. Portable (std::thread), so the same worker serves the Windows
// dialog, the terminal front end and the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "apps/dialog/framework/message_window.h"
#include "base/blocking_queue.h"

// <windows.h>, when a file included it before this header, renames
// PostThreadMessage to PostThreadMessageW by macro: the member below would
// then be declared under one name here and called under another elsewhere
// (apps/dialog/framework/win32.h says the same for the files that include it).
#ifdef PostThreadMessage
#undef PostThreadMessage
#endif

namespace torvane {

class CWinThread {
 public:
  CWinThread();
  virtual ~CWinThread();
  CWinThread(const CWinThread&) = delete;
  CWinThread& operator=(const CWinThread&) = delete;

  // Starts the thread: InitInstance, then the message loop. False when the
  // thread could not be created; the object can then be deleted.
  bool CreateThread();

  // Queues a thread message; never waits for the thread. False once the
  // thread has been told to quit, or was never started.
  bool PostThreadMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

  // Ends the message loop after the messages already queued, and waits for
  // the thread. A run in progress finishes first.
  void QuitAndJoin();

  // The window the thread reports to.
  MessageWindow* GetMainWnd() const { return m_pMainWnd; }
  void SetMainWnd(MessageWindow* window) { m_pMainWnd = window; }

  std::uint32_t m_nThreadID = 0;

 protected:
  virtual bool InitInstance() { return true; }
  virtual int ExitInstance() { return 0; }
  // One thread message, on the thread.
  virtual void OnThreadMessage(std::uint32_t message, std::uintptr_t wParam,
                               std::intptr_t lParam) = 0;

 private:
  struct Message {
    std::uint32_t message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
  };
  void Run();

  MessageWindow* m_pMainWnd = nullptr;
  std::thread thread_;
  std::mutex mutex_;  // starting and joining
  BlockingQueue<Message> queue_;
};

// Constructs a thread object on the calling thread, gives it the caller's
// main window and starts it. Returns null when the thread cannot be started.
template <class Thread, class... Args>
Thread* AfxBeginThread(MessageWindow* main_window, Args&&... args) {
  auto thread = std::make_unique<Thread>(std::forward<Args>(args)...);
  thread->SetMainWnd(main_window);
  if (!thread->CreateThread()) return nullptr;
  return thread.release();
}

}  // namespace torvane
