// TorvaneSim.exe: the same dialog as Torvane.exe, over the simulated MIDI
// services and the simulated device, in real time. For trying the dialog
// without hardware, and for the tests that drive the dialog.
//
//   TorvaneSim.exe [--image FILE] [--device application|loader|absent]
//                  [--ports N] [--refuse-block NUMBER[:TIMES]]... [--refuse-start]
//                  [--reply-delay-ms MS] [--switch-delay-ms MS]
//                  [--latency none|usb|din] [--silent-after-block K] [--reenumerate]
//
// --image: the packed file the firmware is read from (default: this
// executable, which carries none unless it was packed).
// --ports: MIDI inputs and outputs each (default 2); the device sits on the
// last pair, so discovery probes the others first. 0 gives a machine
// without MIDI ports.
// --refuse-block: the loader refuses the block with that number (as sent:
// they count down to 1) TIMES times (default 4, which ends the run).
// Options come from the command line, then from TORVANE_SIM_OPTIONS when the
// command line has none.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/torvane_app.h"
#include "base/arguments.h"
#include "base/exit_codes.h"
#include "midi/sim/sim_device.h"
#include "midi/sim/sim_midi_services.h"

namespace {

using namespace std::chrono_literals;
using torvane::SimDeviceOptions;
using torvane::SimServicesOptions;

struct SimSetup {
  std::wstring image;
  bool device = true;
  std::uint32_t ports = 2;
  SimServicesOptions services;
  SimDeviceOptions device_options;
};

std::optional<unsigned long> Number(const std::wstring& text) {
  if (text.empty()) return std::nullopt;
  wchar_t* end = nullptr;
  const unsigned long value = std::wcstoul(text.c_str(), &end, 10);
  if (end == nullptr || *end != L'\0') return std::nullopt;
  return value;
}

// Fills `setup` from the arguments; returns the first problem, or empty.
std::wstring Parse(const std::vector<std::wstring>& args, SimSetup& setup) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::wstring& option = args[i];
    auto value = [&]() -> std::optional<std::wstring> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto number = [&]() -> std::optional<unsigned long> {
      auto text = value();
      return text ? Number(*text) : std::nullopt;
    };
    if (option == L"--image") {
      auto path = value();
      if (!path) return L"--image needs a file";
      setup.image = *path;
    } else if (option == L"--device") {
      auto mode = value();
      if (mode == L"application") {
        setup.device_options.start_in_loader = false;
      } else if (mode == L"loader") {
        setup.device_options.start_in_loader = true;
      } else if (mode == L"absent") {
        setup.device = false;
      } else {
        return L"--device takes application, loader or absent";
      }
    } else if (option == L"--ports") {
      auto n = number();
      if (!n || *n > 16) return L"--ports takes a number from 0 to 16";
      setup.ports = static_cast<std::uint32_t>(*n);
    } else if (option == L"--refuse-block") {
      auto spec = value();
      if (!spec) return L"--refuse-block needs NUMBER[:TIMES]";
      const auto colon = spec->find(L':');
      auto block = Number(spec->substr(0, colon));
      auto times = colon == std::wstring::npos ? std::optional<unsigned long>(4) : Number(spec->substr(colon + 1));
      if (!block || !times) return L"--refuse-block needs NUMBER[:TIMES]";
      setup.device_options.refuse_blocks.push_back(
          {static_cast<std::uint32_t>(*block), static_cast<std::uint32_t>(*times)});
    } else if (option == L"--refuse-start") {
      setup.device_options.refuse_start = true;
    } else if (option == L"--reply-delay-ms") {
      auto n = number();
      if (!n) return L"--reply-delay-ms needs a number";
      setup.device_options.reply_delay = std::chrono::milliseconds(*n);
    } else if (option == L"--switch-delay-ms") {
      auto n = number();
      if (!n) return L"--switch-delay-ms needs a number";
      setup.device_options.switch_delay = std::chrono::milliseconds(*n);
    } else if (option == L"--latency") {
      auto kind = value();
      if (kind == L"none") {
        setup.services.latency = torvane::SimLatency::None();
      } else if (kind == L"usb") {
        setup.services.latency = torvane::SimLatency::Fixed(1ms);
      } else if (kind == L"din") {
        setup.services.latency = torvane::SimLatency::Din();
      } else {
        return L"--latency takes none, usb or din";
      }
    } else if (option == L"--silent-after-block") {
      auto n = number();
      if (!n) return L"--silent-after-block needs a number";
      setup.device_options.silent_after_block = static_cast<std::uint32_t>(*n);
    } else if (option == L"--reenumerate") {
      setup.device_options.reenumerate = true;
    } else {
      return L"unknown option " + option;
    }
  }
  if (setup.device && setup.ports == 0) return L"a device needs --ports 1 or more";
  return {};
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR lpCmdLine, int) {
  // Before anything can reach WinMM: winmm.dll is delay-loaded
  // (cmake/TorvaneWinmm.cmake), and from here on every DLL loaded on demand
  // comes from the system folder only, never from the folder this program
  // was downloaded to.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  std::wstring commandLine = lpCmdLine != nullptr ? lpCmdLine : L"";
  if (commandLine.find_first_not_of(L' ') == std::wstring::npos) {
    if (const wchar_t* fromEnvironment = _wgetenv(L"TORVANE_SIM_OPTIONS")) commandLine = fromEnvironment;
  }

  SimSetup setup;
  setup.services.time = torvane::SimTimeMode::Real;
  setup.services.latency = torvane::SimLatency::Fixed(1ms);
  const std::wstring problem = Parse(torvane::SplitArguments(commandLine.c_str()), setup);
  if (!problem.empty()) {
    // No window yet and none wanted: a wrong option is a mistake of whoever
    // started us (a test, a script), told on the standard error.
    std::fwprintf(stderr, L"TorvaneSim: %ls\n", problem.c_str());
    return torvane::kExitUsage;
  }

  for (std::uint32_t i = 0; i < setup.ports; ++i) {
    const bool last = i + 1 == setup.ports;
    setup.services.inputs.push_back(last && setup.device ? "Sim Device In" : "Sim MIDI In " + std::to_string(i));
    setup.services.outputs.push_back(last && setup.device ? "Sim Device Out" : "Sim MIDI Out " + std::to_string(i));
  }
  setup.device_options.input = setup.ports > 0 ? setup.ports - 1 : 0;
  setup.device_options.output = setup.device_options.input;

  // All of it lives as long as the worker that uses it, that is, the process.
  static torvane::SimMidiServices services(setup.services);
  static std::unique_ptr<torvane::SimDevice> device;
  if (setup.device) device = std::make_unique<torvane::SimDevice>(services, setup.device_options);

  torvane::theApp.m_upgradeSetup.services = &services;
  torvane::theApp.m_upgradeSetup.clock = &services.clock();
  torvane::theApp.m_upgradeSetup.image_path = setup.image;
  torvane::RunTorvaneApplication(instance, lpCmdLine);
}
