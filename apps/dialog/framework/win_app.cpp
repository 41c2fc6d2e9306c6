#include "apps/dialog/framework/win_app.h"

#include <cwchar>

namespace torvane {

namespace {
CWinApp* g_app = nullptr;
}

CWinApp::CWinApp(const wchar_t* lpszAppName) : m_pszAppName(lpszAppName) { g_app = this; }

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::InitInstance() {
  if ((m_dwRestartManagerSupportFlags & AFX_RESTART_MANAGER_SUPPORT_RESTART) != 0) {
    // Restarted after an update or a hang, the process gets the arguments it
    // was started with (none for the tool itself). A command line longer than
    // the restart manager takes is not registered; nothing else depends on it.
    const wchar_t* args = m_lpCmdLine != nullptr ? m_lpCmdLine : L"";
    if (std::wcslen(args) < RESTART_MAX_CMD_LINE) ::RegisterApplicationRestart(args, 0);
  }
  return TRUE;
}

int CWinApp::ExitInstance() { return 0; }

int CWinApp::Run() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return ExitInstance();
}

HICON CWinApp::LoadIcon(UINT id) const { return ::LoadIconW(m_hInstance, MAKEINTRESOURCEW(id)); }

CWinApp* AfxGetApp() { return g_app; }

CWnd* AfxGetMainWnd() { return g_app != nullptr ? g_app->m_pMainWnd : nullptr; }

HINSTANCE AfxGetResourceHandle() {
  return g_app != nullptr && g_app->m_hInstance != nullptr ? g_app->m_hInstance
                                                           : ::GetModuleHandleW(nullptr);
}

int AfxWinMain(HINSTANCE instance, const wchar_t* lpCmdLine) {
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return -1;
  app->m_hInstance = instance;
  app->m_lpCmdLine = lpCmdLine != nullptr ? lpCmdLine : L"";
  if (!app->InitInstance()) return app->ExitInstance();
  return app->Run();
}

}  // namespace torvane
