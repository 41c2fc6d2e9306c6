// The taskbar button through ITaskbarList3 (Windows 7 and later).
#include <windows.h>
#include <shobjidl.h>

#include "apps/dialog/framework/taskbar_progress.h"

namespace torvane {

namespace {

class TaskbarList3Button final : public TaskbarButton {
 public:
  TaskbarList3Button(HWND hwnd, ITaskbarList3* list) : hwnd_(hwnd), list_(list) {}
  ~TaskbarList3Button() override { list_->Release(); }
  TaskbarList3Button(const TaskbarList3Button&) = delete;
  TaskbarList3Button& operator=(const TaskbarList3Button&) = delete;

  // A button not yet created by the shell refuses the calls; the next call
  // tries again, which is all a progress display needs.
  void SetState(TaskbarState state) override {
    list_->SetProgressState(hwnd_, state == TaskbarState::kError    ? TBPF_ERROR
                                   : state == TaskbarState::kNormal ? TBPF_NORMAL
                                                                    : TBPF_NOPROGRESS);
  }
  void SetValue(std::uint64_t completed, std::uint64_t total) override {
    list_->SetProgressValue(hwnd_, completed, total);
  }

 private:
  HWND hwnd_;
  ITaskbarList3* list_;
};

}  // namespace

std::unique_ptr<TaskbarButton> SystemTaskbarButton(void* hwnd) {
  // This thread's apartment for the shell's object; already entered is as
  // good. Left entered: the dialog's thread lives as long as the process.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com) && com != RPC_E_CHANGED_MODE) return nullptr;
  ITaskbarList3* list = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void**>(&list))) ||
      list == nullptr) {
    return nullptr;
  }
  if (FAILED(list->HrInit())) {
    list->Release();
    return nullptr;
  }
  return std::make_unique<TaskbarList3Button>(static_cast<HWND>(hwnd), list);
}

}  // namespace torvane
