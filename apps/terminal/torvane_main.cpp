// torvane: the upgrade from a terminal. Prints every status line of one run
// on stdout, exactly as the dialog lists them, with a progress display on
// stderr when that is a terminal, or with --json one JSON object per event
// (apps/terminal/run_output.h). `export` writes the run's SysEx to a file instead.
// Exit status: 0 after "Complete!!!", 1 when the run ended otherwise or the
// MIDI system is not there, 2 on a usage error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "apps/terminal/console_view.h"
#include "apps/terminal/device_run.h"
#include "apps/terminal/json_output.h"
#include "apps/terminal/midi_backends.h"
#include "apps/terminal/multi_device_run.h"
#include "apps/terminal/progress_display.h"
#include "apps/terminal/sim_report.h"
#include "apps/terminal/station.h"
#include "apps/terminal/syx_export.h"
#include "apps/terminal/terminal_output.h"
#include "apps/terminal/unit_log.h"
#include "base/command_line.h"
#include "base/exit_codes.h"
#include "base/self_path.h"
#include "base/text_encoding.h"
#include "base/version.h"
#include "core/image/image_info.h"
#include "core/image/payload_hash.h"
#include "core/link/midi_link.h"
#include "core/upgrade/guidance.h"
#include "core/upgrade/run_events.h"
#include "core/upgrade/status_lines.h"
#include "core/upgrade/upgrade_runner.h"
#include "platform/windows/keep_awake.h"
#include "platform/windows/self_signature.h"
#include "sim/sim_cli_options.h"

namespace torvane {
namespace {

const std::string kSimGroup = "Simulated device (--midi=sim)";

// What the run and its commands share: each option is worded here once, and
// each command takes the ones that mean something to it.
struct SharedOptions {
  std::string midi = DefaultMidiBackend();
  std::string image;
  bool json = false;
  std::vector<std::string> port_texts;
  SimSetup sim;
  // What a --sim-* option refused, worded for the user.
  std::vector<std::string> problems;
};

// Bits, so that a command names its options in one value: kMidiOption | kSimOptions is 1 + 16 =
// 17, and AddSharedOptions tests each bit by itself.
enum SharedOption : unsigned {
  kMidiOption = 1u << 0,
  kImageOption = 1u << 1,
  kJsonOption = 1u << 2,
  kPortOption = 1u << 3,
  kSimOptions = 1u << 4,
};

// The parser keeps references to the fields of `options`, so that object must outlive the parse.
// Main passes the same object for the program and for its commands, so an option given before or
// after the command name ends up in the same field.
void AddSharedOptions(CLI::App& app, SharedOptions& options, unsigned which) {
  if ((which & kMidiOption) != 0) {
    std::string help = "the MIDI system:";
    for (const auto& name : MidiBackendNames()) help += " " + name;
    help += " (default " + DefaultMidiBackend() + ")";
    app.add_option("--midi", options.midi, help)->type_name("NAME");
  }
  if ((which & kImageOption) != 0) {
    app.add_option("--image", options.image,
                   "read the image from FILE, laid out like a packed tool (default: this program)")
        ->type_name("FILE");
  }
  if ((which & kJsonOption) != 0) {
    app.add_flag("--json", options.json,
                 "one JSON object per line on stdout for every event, instead of the text");
  }
  if ((which & kPortOption) != 0) {
    app.add_option("--port", options.port_texts,
                   "search only the ports whose name contains TEXT (again for more names: any of "
                   "them)")
        ->type_name("TEXT")
        ->take_all();
  }
  if ((which & kSimOptions) != 0) AddSimOptions(app, options.sim, options.problems, kSimGroup);
}

// Without --image the running program is its own image. An empty path means that the program file
// was not found, which ShowInfo and ExportSyxFile report before they use it.
std::filesystem::path ImagePath(const std::string& option) {
  return option.empty() ? SelfExecutablePath() : PathFromUtf8(option);
}

int ShowInfo(const std::string& image) {
  const auto path = ImagePath(image);
  if (path.empty()) {
    std::cerr << "torvane: cannot find the program file; name the image with --image\n";
    return kExitFailed;
  }
  const ImageInfo info = InspectImage(path);
  for (const auto& line : FormatImageInfo(info)) std::cout << WideToUtf8(line) << '\n';
  // The lines are printed whatever the verdict, so a malformed image is still described; only the
  // exit status tells a script the difference.
  return info.verdict == ImageVerdict::kWellFormed ? kExitOk : kExitFailed;
}

int ExportSyxFile(const std::string& image, const std::string& syx) {
  const auto path = ImagePath(image);
  if (path.empty()) {
    std::cerr << "torvane: cannot find the program file; name the image with --image\n";
    return kExitFailed;
  }
  const SyxExport result = ExportSyx(path, PathFromUtf8(syx));
  if (!result.error.empty()) {
    std::cerr << "torvane: export: " << result.error << '\n';
    return kExitFailed;
  }
  std::cout << syx << ": the start message and " << result.blocks << " blocks, " << result.bytes
            << " bytes\n";
  return kExitOk;
}

// Stands in for a real receiver while TryInput holds a port open: whatever arrives in that moment
// is dropped.
void IgnoreInput(void*, HMIDIIN, std::uint32_t, std::uintptr_t, std::uintptr_t, std::uintptr_t) {}

// Empty when the port opens now (it is closed again at once), else why not,
// in the MIDI system's words: a port another program holds is the usual
// reason a run cannot use it.
std::string CannotOpenNote(MidiResult result) {
  if (result == MMSYSERR_NOERROR) return {};
  return "  (cannot be opened now: " + WideToUtf8(MidiResultText(result)) + ")";
}

std::string TryInput(MidiServices& midi, std::uint32_t port) {
  HMIDIIN handle = nullptr;
  const MidiResult result = midi.midiInOpen(&handle, port, IgnoreInput, nullptr, 0);
  // Only a port that opened is closed. The result passed on is that of the opening, so a port that
  // opened gets an empty note.
  if (result == MMSYSERR_NOERROR) midi.midiInClose(handle);
  return CannotOpenNote(result);
}

std::string TryOutput(MidiServices& midi, std::uint32_t port) {
  HMIDIOUT handle = nullptr;
  const MidiResult result = midi.midiOutOpen(&handle, port);
  if (result == MMSYSERR_NOERROR) midi.midiOutClose(handle);
  return CannotOpenNote(result);
}

int ListPorts(MidiBackend& backend) {
  MidiServices& midi = backend.midi();
  const std::uint32_t inputs = midi.midiInGetNumDevs();
  const std::uint32_t outputs = midi.midiOutGetNumDevs();
  std::cout << "MIDI inputs (" << inputs << "):\n";
  for (std::uint32_t i = 0; i < inputs; ++i)
    std::cout << "  " << i << ": " << midi.midiInName(i) << TryInput(midi, i) << '\n';
  std::cout << "MIDI outputs (" << outputs << "):\n";
  for (std::uint32_t i = 0; i < outputs; ++i)
    std::cout << "  " << i << ": " << midi.midiOutName(i) << TryOutput(midi, i) << '\n';
  return kExitOk;
}

// Runs one upgrade from the first status line to the exit status. The signature check comes before
// Start, so a run stopped there has sent nothing to a device. Once the run is over, its log record
// is written first, then the result is shown, and only then is the run torn down, because `view`
// refers into it.
int RunOneDevice(MidiBackend& backend, const std::filesystem::path& image,
                 const TransferLimits& limits, bool json, UnitLog* log) {
  ChosenOutput chosen(json);
  RunOutput& output = chosen.get();
  // One device, before discovery has found it: its ports come with its
  // transfer.
  const std::size_t device = output.AddDevice({});
  UpgradeSetup setup;
  setup.services = &backend.midi();
  setup.clock = &backend.clock();
  setup.image_path = image;
  setup.limits = limits;
  // Held by pointer so that it can be destroyed at a chosen point below, before the simulated
  // devices are reported and not at the end of the function.
  auto run = std::make_unique<DeviceRun>(setup, output, device, true);

  output.Status(device, status::kReady);
  if (StoppedBySignature(SystemSignatureVerifier(), image, output, device)) return kExitFailed;
  if (!run->Start()) {
    std::cerr << "torvane: cannot start the worker thread\n";
    return kExitFailed;
  }
  const auto started = std::chrono::system_clock::now();
  // False means that the run did not come to an end of its own. There may then be no result in the
  // view, so each use of view.result() from here on is reached only when `ended` is true.
  const bool ended = run->Show();
  const ConsoleView& view = run->view();
  UnitRecord unit = UnitFromView(view, ended);
  unit.start = started;
  unit.end = std::chrono::system_clock::now();
  if (ended && view.result()->ports) unit.ports = PortNames(backend.midi(), *view.result()->ports);
  LogUnit(log, std::move(unit));
  DeviceResult result;
  result.progress = view.progress();
  result.seconds = view.seconds();
  // The image is hashed only if a transfer began, so a run that found no device reports no hash.
  // `length` is there because PayloadHash fills it in; nothing here reads it.
  if (view.transfer_began()) {
    std::uint64_t length = 0;
    result.sha256 = PayloadHash(image, length);
  }
  // A run without an end is reported as kNoAnswer, and the output is finished before giving up.
  // GiveUpOnStuckRun is relied on not to return: the code after this block dereferences a result
  // that such a run does not have.
  if (!ended) {
    result.outcome = TransferOutcome::kNoAnswer;
    output.Result(device, result);
    output.Finish();
    GiveUpOnStuckRun("the upgrade", run->silence_limit());
  }
  const RunResult& end = *view.result();
  result.outcome = end.transfer;
  if (end.ports) result.ports = PortNames(backend.midi(), *end.ports);
  if (const std::optional<Guidance> guidance = GuidanceFor(end)) output.Advise(device, *guidance);
  output.Result(device, result);
  output.Finish();
  // The exit status follows the outcome of the whole run, while the result shown above carries
  // that of the transfer.
  const int code = end.outcome == RunOutcome::kComplete ? kExitOk : kExitFailed;
  // Must come before the reset, since closing the input is the step that could hang; it is given
  // the status to leave with in that case.
  LeaveIfClosingHangs(code);
  run.reset();  // closes the input the transfer left open
  if (backend.name == "sim") ReportSimulatedDevices(backend, image, std::cerr);
  return code;
}

}  // namespace

// Declares the options, parses them, checks their values and then hands over to one command. Usage
// errors, the info command and the export return before the log or the MIDI system is opened. The
// log is opened ahead of the MIDI system, so a bad log path ends the program while no port is in
// use. Without a command, the upgrade itself runs, on one device or, with --all, on each one
// found.
int Main(int argc, char** argv) {
  CLI::App app{"Writes the firmware image this program carries into a MIDI device.", "torvane"};
  app.set_version_flag("--version", TORVANE_VERSION_STRING);
  // No command is valid and means the upgrade itself; two commands at once are refused.
  app.require_subcommand(0, 1);

  SharedOptions shared;
  const TransferLimits defaults;
  int timeout_ms = 0;
  int start_timeout_ms = 0;
  int block_timeout_ms = 0;
  bool all_devices = false;
  std::string log_file;

  AddSharedOptions(app, shared, kMidiOption | kImageOption | kJsonOption | kPortOption);
  // The help texts take their defaults from TransferLimits through this, so they stay right when a
  // limit there changes.
  const auto ms = [](Clock::Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  auto* start_timeout =
      app.add_option("--start-timeout-ms", start_timeout_ms,
                     "how long to wait for the device's answer to the start message and to the "
                     "first block (default " +
                         ms(defaults.start_reply_limit) + "; a loader may erase its flash then)")
          ->type_name("N");
  auto* block_timeout =
      app.add_option("--block-timeout-ms", block_timeout_ms,
                     "how long to wait for the device's answer to each later block (default " +
                         ms(defaults.block_reply_limit) + ")")
          ->type_name("N");
  auto* timeout =
      app.add_option("--timeout-ms", timeout_ms, "both of the above at once")->type_name("N");
  auto* all_option =
      app.add_flag("--all", all_devices,
                   "upgrade every device found on any port pair at once, each on its own ports; "
                   "ends with a table of ports, result, bytes, blocks and seconds");
  std::uint32_t expected_devices = 0;
  app.add_option("--expect-devices", expected_devices,
                 "with --all: the number of devices there should be; with fewer found, those "
                 "found are still upgraded, a line says how many were found of how many "
                 "expected, and the exit status is 1")
      ->type_name("N")
      ->check(CLI::PositiveNumber)
      ->needs(all_option);
  auto* log_option =
      app.add_option("--log", log_file,
                     "append one JSON line per device to FILE as its run ends: times, host, image, "
                     "ports, how it was found, what was sent, refusals, result and last line")
          ->type_name("FILE");
  // As torvane-pack has it: the same as the info command, which the other
  // commands exclude alike.
  bool show_info = false;
  auto* info_flag =
      app.add_flag("--info", show_info, "show what the image holds, as the info command does");
  AddSharedOptions(app, shared, kSimOptions);

  StationOptions station_options;
  auto* station = app.add_subcommand(
      "station",
      "upgrade every device as it is plugged in, each once while it stays plugged in, until "
      "Ctrl-C (which waits for the runs in progress; a second one ends at once) or --units");
  station->fallthrough();  // the run's options (time limits) may follow the command
  AddSharedOptions(*station, shared, kMidiOption | kImageOption | kJsonOption | kPortOption);
  station
      ->add_option("--units", station_options.units,
                   "take no more units once N have started; end when they have ended")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  AddSharedOptions(*station, shared, kSimOptions);

  auto* info = app.add_subcommand(
      "info", "show what the image holds, and a certificate table behind it (a signed tool)");
  AddSharedOptions(*info, shared, kImageOption);
  auto* list = app.add_subcommand(
      "list",
      "list the MIDI inputs and outputs, numbered as a run numbers them, marking those that "
      "cannot be opened now (another program holds them) with the MIDI system's reason");
  // The simulation options belong here too, since with --midi=sim the ports listed are those of
  // the simulated setup.
  AddSharedOptions(*list, shared, kMidiOption | kSimOptions);
  std::string syx;
  auto* export_syx = app.add_subcommand(
      "export", "write the SysEx a run sends to the device (start message, blocks) to a .syx file");
  export_syx->add_option("--syx", syx, "the file to write")->required()->type_name("FILE");
  AddSharedOptions(*export_syx, shared, kImageOption);
  for (CLI::App* command : {station, info, list, export_syx}) command->excludes(info_flag);

  app.footer(
      "Exit status: 0 after \"Complete!!!\" (with --all: on every device, and no fewer devices "
      "than --expect-devices; with station: on every unit that started), 1 when the run ended "
      "otherwise or the MIDI system is not there, 2 "
      "on a usage error.");

  // A value here means that the program ends now with that status; an empty one means that the
  // parsed options can be used.
  if (auto exit_code = ParseCommandLine(app, argc, argv, std::cout, std::cerr)) return *exit_code;
  std::vector<std::string>& problems = shared.problems;
  // The setup is checked as a whole only when each option was accepted by itself, and only the
  // first problem is printed, so the user sees the cause and not what follows from it.
  if (problems.empty()) {
    if (std::string problem = CheckSimSetup(shared.sim); !problem.empty())
      problems.push_back(problem);
  }
  if (!problems.empty()) {
    std::cerr << "torvane: " << problems.front() << "\nRun with --help for more information.\n";
    return kExitUsage;
  }
  TransferLimits limits = defaults;
  // The rows apply in this order, whatever the order on the command line, so the narrower options
  // override --timeout-ms: with --timeout-ms 5000 and --block-timeout-ms 800 the start limit is
  // 5000 ms and the block limit 800 ms. The table copies the values, so it must be built after the
  // parse.
  for (const auto& [option, value, targets] :
       {std::tuple{
            timeout, timeout_ms,
            std::vector<Clock::Duration*>{&limits.start_reply_limit, &limits.block_reply_limit}},
        std::tuple{start_timeout, start_timeout_ms,
                   std::vector<Clock::Duration*>{&limits.start_reply_limit}},
        std::tuple{block_timeout, block_timeout_ms,
                   std::vector<Clock::Duration*>{&limits.block_reply_limit}}}) {
    // The count tells an option left out from one given as 0, since the variable holds 0 either
    // way: the first keeps the default, the second is refused just below.
    if (option->count() == 0) continue;
    if (value <= 0) {
      std::cerr << "torvane: " << option->get_name()
                << " must be a positive number of milliseconds\n";
      return kExitUsage;
    }
    for (Clock::Duration* target : targets) *target = std::chrono::milliseconds(value);
  }

  const std::string& image = shared.image;
  if (*info || show_info) return ShowInfo(image);
  if (*export_syx) return ExportSyxFile(image, syx);
  // A record that could not be kept is known before any device is touched.
  std::unique_ptr<UnitLog> log;
  // Listing ports runs no device, so it opens no log; info and export have already returned above.
  // Without --log the pointer stays null, and null is what the runs below receive.
  if (log_option->count() != 0 && !*list) {
    log = std::make_unique<UnitLog>();
    std::string reason;
    if (!log->Open(PathFromUtf8(log_file), ImagePath(image), reason)) {
      std::cerr << "torvane: cannot open the log " << log_file << ": " << reason
                << "\nRun with --help for more information.\n";
      return kExitUsage;
    }
  }

  std::string error;
  auto backend = OpenMidiBackend(shared.midi, shared.sim, error);
  if (!backend) {
    std::cerr << "torvane: " << error << '\n';
    return kExitFailed;
  }
  // Returns before the system is kept awake and before --port could narrow anything, so the list
  // covers the whole backend.
  if (*list) return ListPorts(*backend);

  // A run may take minutes, a station hours: the system must not sleep under it.
  const KeepSystemAwake awake(SystemExecutionState());
  if (*station) {
    station_options.image = ImagePath(image);
    station_options.limits = limits;
    station_options.json = shared.json;
    station_options.port_texts = shared.port_texts;
    // Only lent: Main owns the log, and it outlives the station because RunStation returns before
    // Main does.
    station_options.log = log.get();
    return RunStation(*backend, station_options);
  }
  // Reached only for the runs without a command; the station has been given the texts in its
  // options instead. With no --port the backend is left as it was opened.
  if (!shared.port_texts.empty()) {
    backend->scoped =
        std::make_unique<ScopedMidiServices>(backend->all(), PortsNamed(shared.port_texts));
  }

  const auto path = ImagePath(image);
  // --expect-devices matters on this path alone, as the parser accepts it only together with
  // --all; its default of 0 means that no number was asked for.
  if (all_devices) {
    return RunAllDevices(*backend, path, limits, shared.json, expected_devices, log.get());
  }
  return RunOneDevice(*backend, path, limits, shared.json, log.get());
}

}  // namespace torvane

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Before anything can reach WinMM: winmm.dll is delay-loaded
  // (cmake/TorvaneWinmm.cmake), and from here on every DLL loaded on demand
  // comes from the system folder only, never from the folder this program
  // was downloaded to.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Port names and messages are printed as UTF-8, so a console left on another code page would
  // show non-ASCII letters wrongly.
  SetConsoleOutputCP(CP_UTF8);
  // The progress display moves the cursor with ANSI sequences, which a
  // console follows only when asked to (Windows 10 and later).
  const HANDLE progress = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails when stderr goes to a file or a pipe, so only a real console is changed.
  // The new flag is added to the mode just read, which keeps the settings already there.
  if (GetConsoleMode(progress, &mode))
    SetConsoleMode(progress, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#endif
  return torvane::Main(argc, argv);
}
