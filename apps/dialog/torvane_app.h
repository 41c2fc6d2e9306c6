// The application object of the dialog tool.
#pragma once

#include "apps/dialog/framework/win_app.h"
#include "apps/dialog/worker/run_upgrade.h"

namespace torvane {

class CTorvaneApp : public CWinApp {
 public:
  CTorvaneApp();
  ~CTorvaneApp() override;

  BOOL InitInstance() override;

  // What the worker runs on: the MIDI services and clock of this build (WinMM
  // for the tool, the simulation for TorvaneSim), set by the entry point
  // before start-up.
  UpgradeSetup m_upgradeSetup;
};

extern CTorvaneApp theApp;

// Start-up of either build: runs the application and ends the process with
// its exit code. Never returns.
[[noreturn]] void RunTorvaneApplication(HINSTANCE instance, const wchar_t* lpCmdLine);

}  // namespace torvane
