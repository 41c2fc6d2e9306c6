#include "apps/dialog/torvane_app.h"

#include "apps/dialog/process_timers.h"
#include "apps/dialog/torvane_dlg.h"

namespace torvane {

CTorvaneApp theApp;

CTorvaneApp::CTorvaneApp() : CWinApp(nullptr) {
  m_dwRestartManagerSupportFlags = AFX_RESTART_MANAGER_SUPPORT_RESTART;
}

CTorvaneApp::~CTorvaneApp() = default;

BOOL CTorvaneApp::InitInstance() {
  // Visual styles for the list box, progress bar and buttons (the manifest
  // asks for Common Controls 6).
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_WIN95_CLASSES;
  ::InitCommonControlsEx(&controls);

  CWinApp::InitInstance();

  // No ActiveX control container and no shell manager: the dialogs hold
  // neither ActiveX controls nor shell views. No registry key either: the
  // tool keeps no settings.

  CTorvaneDlg dlg(m_upgradeSetup);
  m_pMainWnd = &dlg;  // the worker finds its window through this
  dlg.DoModal();
  m_pMainWnd = nullptr;

  // No message loop of the application: the process ends with the dialog.
  return FALSE;
}

void RunTorvaneApplication(HINSTANCE instance, const wchar_t* lpCmdLine) {
  OptOutOfTimerResolutionThrottling();
  const int code = AfxWinMain(instance, lpCmdLine);
  // The worker may be in the middle of a run, reading objects with static
  // storage (status texts, the MIDI services). exit() would destroy those
  // under it; ExitProcess ends the other threads first and runs no
  // destructors, which is what "the process ends with the dialog" needs.
  ::ExitProcess(static_cast<UINT>(code));
}

}  // namespace torvane
