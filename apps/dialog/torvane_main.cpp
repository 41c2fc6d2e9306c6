// Torvane.exe: the dialog over the real Windows MIDI services, with the
// firmware image appended to this very executable.
#include "apps/dialog/torvane_app.h"
#include "platform/clock/real_clock.h"
#include "platform/winmm/winmm_services.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR lpCmdLine, int) {
  // Before anything can reach WinMM: winmm.dll is delay-loaded
  // (cmake/TorvaneWinmm.cmake), and from here on every DLL loaded on demand
  // comes from the system folder only, never from the folder this program
  // was downloaded to.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Live as long as the worker that uses them, that is, the process.
  static torvane::WinMmServices services;
  static torvane::RealClock clock;
  torvane::theApp.m_upgradeSetup.services = &services;
  torvane::theApp.m_upgradeSetup.clock = &clock;
  // image_path stays empty: the image is read from this executable.
  torvane::RunTorvaneApplication(instance, lpCmdLine);
}
