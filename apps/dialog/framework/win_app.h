// The application object: one global instance, constructed before the entry
// point runs; AfxWinMain gives it the instance and runs InitInstance.
#pragma once

#include "apps/dialog/framework/win32.h"

namespace torvane {

class CWnd;

// Restart-manager support flags of the application object.
inline constexpr DWORD AFX_RESTART_MANAGER_SUPPORT_RESTART = 0x01;

class CWinApp {
 public:
  explicit CWinApp(const wchar_t* lpszAppName = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // Registers with the restart manager when the support flags ask for it.
  virtual BOOL InitInstance();
  virtual int ExitInstance();
  // The message loop, for applications whose InitInstance returns TRUE.
  virtual int Run();

  HICON LoadIcon(UINT id) const;

  const wchar_t* m_pszAppName;
  HINSTANCE m_hInstance = nullptr;
  const wchar_t* m_lpCmdLine = L"";
  CWnd* m_pMainWnd = nullptr;
  DWORD m_dwRestartManagerSupportFlags = 0;
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
HINSTANCE AfxGetResourceHandle();

// Start-up: InitInstance; then the message loop when it returned TRUE, or
// ExitInstance at once when it returned FALSE. Returns the exit code.
int AfxWinMain(HINSTANCE instance, const wchar_t* lpCmdLine);

}  // namespace torvane
