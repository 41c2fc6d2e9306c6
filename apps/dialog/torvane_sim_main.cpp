// TorvaneSim.exe: the same dialog as Torvane.exe, over the simulated MIDI
// services and the simulated device, in real time. For trying the dialog
// without hardware, and for the tests that drive the dialog.
//
//   TorvaneSim.exe [--image FILE] [--sim-device application|loader|absent]
//                  [--sim-ports N] [--sim-refuse-block NUMBER[:TIMES]]... ...
//
// --image: the packed file the firmware is read from (default: this
// executable, which carries none unless it was packed). The --sim-...
// options are those of torvane --midi=sim (sim/sim_command_line.h),
// but for --sim-time: a dialog runs in real time. The names this program
// used before it read that table (--device, --ports, --refuse-block, ...)
// still work.
// Options come from the command line, then from TORVANE_SIM_OPTIONS when the
// command line has none.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/dialog/torvane_app.h"
#include "base/arguments.h"
#include "base/exit_codes.h"
#include "base/text_encoding.h"
#include "sim/sim_command_line.h"

namespace {

// Takes --image FILE out of `args` (a path stays wide) and applies the rest
// to `setup`; returns the first problem, or empty.
std::wstring Parse(const std::vector<std::wstring>& args, std::wstring& image,
                   torvane::SimSetup& setup) {
  std::vector<std::string> sim_args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == L"--image") {
      if (i + 1 >= args.size()) return L"--image needs a file";
      image = args[++i];
    } else {
      sim_args.push_back(torvane::WideToUtf8(args[i]));
    }
  }
  const std::string problem = torvane::ApplySimArguments(
      sim_args, setup, torvane::SimOptionKind::kDevice | torvane::SimOptionKind::kMachine);
  if (!problem.empty()) return torvane::Utf8ToWide(problem);
  if (setup.device_present && setup.ports == 0) return L"a device needs --sim-ports 1 or more";
  return {};
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR lpCmdLine, int) {
  // Before anything can reach WinMM: winmm.dll is delay-loaded
  // (cmake/TorvaneWinmm.cmake), and from here on every DLL loaded on demand
  // comes from the system folder only, never from the folder this program
  // was downloaded to.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  std::wstring command_line = lpCmdLine != nullptr ? lpCmdLine : L"";
  if (command_line.find_first_not_of(L' ') == std::wstring::npos) {
    if (const wchar_t* from_environment = _wgetenv(L"TORVANE_SIM_OPTIONS"))
      command_line = from_environment;
  }

  std::wstring image;
  torvane::SimSetup setup;  // real time, 1 ms each way over USB
  const std::wstring problem = Parse(torvane::SplitArguments(command_line.c_str()), image, setup);
  if (!problem.empty()) {
    // No window yet and none wanted: a wrong option is a mistake of whoever
    // started us (a test, a script), told on the standard error.
    std::fwprintf(stderr, L"TorvaneSim: %ls\n", problem.c_str());
    return torvane::kExitUsage;
  }

  // All of it lives as long as the worker that uses it, that is, the process.
  static torvane::SimWorld world = torvane::BuildSimWorld(setup);

  torvane::theApp.m_upgradeSetup.services = world.services.get();
  torvane::theApp.m_upgradeSetup.clock = &world.services->clock();
  torvane::theApp.m_upgradeSetup.image_path = image;
  torvane::RunTorvaneApplication(instance, lpCmdLine);
}
