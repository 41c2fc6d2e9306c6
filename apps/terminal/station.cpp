#include "apps/terminal/station.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "apps/terminal/console_view.h"
#include "apps/terminal/device_run.h"
#include "apps/terminal/sim_report.h"
#include "apps/terminal/station_units.h"
#include "apps/terminal/unit_log.h"
#include "base/exit_codes.h"
#include "base/text_encoding.h"
#include "core/image/payload_hash.h"
#include "core/link/scoped_midi_services.h"
#include "core/upgrade/device_survey.h"
#include "core/upgrade/discovery.h"
#include "core/upgrade/guidance.h"
#include "core/upgrade/status_lines.h"
#include "core/upgrade/upgrade_reporter.h"
#include "platform/clock/real_clock.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// How often the port list is looked at: a device plugged in is seen within
// this, and searched at once. A system that tells of ports that appear or
// go (JACK) has its list looked at as soon as it does, and this as well.
constexpr Clock::Duration kLookEvery = 250ms;
// A device's ports appear one after the other, and it answers once it has
// them all: after a notice, the list is looked at once the notices have
// been quiet for this long.
constexpr std::chrono::milliseconds kPortsSettle = 30ms;
// A device restarts into its new firmware at once after its last block:
// ports of a completed unit that go later than this were unplugged.
constexpr Clock::Duration kRestartWindow = 5s;

std::atomic<int> interrupts{0};

extern "C" void OnInterrupt(int) {
  interrupts.fetch_add(1);
  // Some systems put the default back after one signal.
  std::signal(SIGINT, OnInterrupt);
}

// The search's lines as the station's own, each once in a row: every pass
// says the same. Lines that number ports are left out: the search numbers
// only the ports it searches (a port that would not open is named after
// the search).
class SearchEvents final : public RunEvents {
 public:
  explicit SearchEvents(RunOutput& output) : output_(output) {}
  void OnStatus(const std::wstring& line) override {
    if (line == last_ || line.rfind(L"Found ", 0) == 0 || line.rfind(L"Open MIDI ", 0) == 0 ||
        line == status::kNoDevices) {
      return;
    }
    last_ = line;
    output_.StationLine(line);
  }
  void OnProgress(const RunProgress&) override {}
  void OnEnd(const RunResult&) override {}

 private:
  RunOutput& output_;
  std::wstring last_;
};

// Whether `name` contains one of `texts` (any name when there are none).
bool Named(const std::string& name, const std::vector<std::string>& texts) {
  if (texts.empty()) return true;
  for (const std::string& text : texts) {
    if (name.find(text) != std::string::npos) return true;
  }
  return false;
}

// Keeps the first `most` chosen entries of `chosen` whose port is named;
// true when a named one was left out for the limit.
bool Narrow(std::vector<bool>& chosen, const std::vector<ListedPort>& ports,
            const std::vector<std::string>& texts, std::uint32_t most) {
  std::uint32_t kept = 0;
  bool left_out = false;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    chosen[i] = chosen[i] && Named(ports[i].name, texts);
    if (chosen[i] && kept == most) {
      chosen[i] = false;
      left_out = true;
    }
    if (chosen[i]) ++kept;
  }
  return left_out;
}

// The listed port of `identity` nearest to `hint`, alone.
std::vector<bool> Nearest(const std::vector<ListedPort>& ports, const std::string& identity,
                          std::uint32_t hint) {
  std::vector<bool> chosen(ports.size(), false);
  std::optional<std::size_t> best;
  const auto distance = [hint](std::size_t i) { return i > hint ? i - hint : hint - i; };
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (ports[i].identity == identity && (!best || distance(i) < distance(*best))) best = i;
  }
  if (best) chosen[*best] = true;
  return chosen;
}

// A unit's own ports and nothing else, found by identity as they move.
PortScope UnitScope(const PortIdentity& identity, const MidiPortPair& ports) {
  return [identity, ports](const PortListing& listing) {
    return ScopeChoice{Nearest(listing.inputs, identity.in, ports.in),
                       Nearest(listing.outputs, identity.out, ports.out)};
  };
}

struct UnitRun {
  std::size_t number = 0;
  DevicePorts ports;
  // The run sees the unit's two ports alone, numbered 0.
  std::unique_ptr<ScopedMidiServices> own_ports;
  std::unique_ptr<DeviceRun> run;
  std::thread shower;
  std::atomic<bool> finished{false};
  bool ended = false;  // the run ended (false: it stopped reporting)
};

class Station {
 public:
  Station(MidiBackend& backend, const StationOptions& options, RunOutput& output)
      : backend_(backend),
        midi_(backend.all()),
        clock_(backend.clock()),
        options_(options),
        output_(output),
        units_(kComeBackAllowance, kRestartWindow) {}

  int Run();

 private:
  bool Taking() const {
    return interrupts.load() == 0 && (options_.units == 0 || started_ < options_.units);
  }
  void Follow();
  void Search();
  void Start(const FoundDevice& found);
  void Reap();
  void Finish(UnitRun& unit);
  void WatchForSecondInterrupt();
  // Until the next look at the port list.
  void Pause();
  // Until the MIDI system tells of ports that appeared or went since the
  // last look, and they have settled; kLookEvery at most.
  void AwaitPortChange(std::uint32_t seen);

  MidiBackend& backend_;
  MidiServices& midi_;
  Clock& clock_;
  const StationOptions& options_;
  RunOutput& output_;
  std::mutex mutex_;  // units_, runs_ (the list), for the search's scope and the watcher
  StationUnits units_;
  std::vector<std::unique_ptr<UnitRun>> runs_;
  std::vector<std::unique_ptr<UnitRun>> stuck_;  // their threads can be neither joined nor left
  std::uint32_t started_ = 0;
  std::size_t completed_ = 0;
  std::atomic<std::size_t> failed_{0}, stuck_count_{0};  // read by the watcher
  std::string sha256_;
  bool said_stopping_ = false;
  // The MIDI system's count of port changes before the last look; none
  // where it tells of none.
  std::optional<std::uint32_t> changes_seen_;
  // The last search left ports out for the limit of one search: they are
  // searched next.
  bool left_out_ = false;
};

void Station::Follow() {
  // Before the look: a change after it ends the next pause.
  changes_seen_ = midi_.PortChanges();
  const PortListing listing = ListPorts(midi_);
  std::lock_guard lock(mutex_);
  units_.Follow(listing, clock_.Now());
}

void Station::Search() {
  {
    std::lock_guard lock(mutex_);
    units_.MarkSearched();
    left_out_ = false;
  }
  // Only the ports that are no unit's, and only as many as a search takes:
  // the rest wait for the next search.
  const std::uint32_t link_ports = SurveyPorts(midi_);
  ScopedMidiServices scoped(midi_, [this, link_ports](const PortListing& listing) {
    std::lock_guard lock(mutex_);
    units_.Follow(listing, clock_.Now());
    ScopeChoice choice = units_.Unclaimed(listing);
    const bool inputs_left = Narrow(choice.inputs, listing.inputs, options_.port_texts, link_ports);
    const bool outputs_left =
        Narrow(choice.outputs, listing.outputs, options_.port_texts, link_ports);
    left_out_ = inputs_left || outputs_left;
    return choice;
  });
  SurveyResult found;
  {
    FineTimerScope fine_timer;
    MidiLink link(scoped, clock_, link_ports);
    link.ResetMidiState();
    SearchEvents events(output_);
    UpgradeReporter reporter(events, clock_);
    found = FindAllMidiDevices(link, reporter);
    if (found.missing != 0) {
      events.OnStatus(L"ERROR:: " + std::to_wstring(found.missing) +
                      L" device(s) switched to the loader and did not come back");
    }
    for (const PortOpenFailure& failure : reporter.seen().open_failures) {
      events.OnStatus(L"cannot open " + Utf8ToWide(failure.name) + L": " +
                      MidiResultText(failure.reason));
    }
  }
  for (FoundDevice device : found.devices) {
    if (!Taking()) break;
    device.ports = scoped.Underlying(device.ports);
    if (!device.identity) device.identity = IdentifyPorts(midi_, device.ports);
    Start(device);
  }
}

void Station::Start(const FoundDevice& found) {
  auto unit = std::make_unique<UnitRun>();
  unit->ports = PortNames(midi_, found.ports);
  unit->number = output_.AddDevice(unit->ports);
  unit->own_ports =
      std::make_unique<ScopedMidiServices>(midi_, UnitScope(*found.identity, found.ports));
  FoundDevice own = found;
  own.ports = {0, 0};
  UpgradeSetup setup;
  setup.services = unit->own_ports.get();
  setup.clock = &clock_;
  setup.image_path = options_.image;
  setup.limits = options_.limits;
  setup.device = own;
  unit->run = std::make_unique<DeviceRun>(setup, output_, unit->number, false);
  ++started_;
  {
    std::lock_guard lock(mutex_);
    units_.Add(unit->number, found.ports, *found.identity);
  }
  if (!unit->run->Start()) {
    std::cerr << "torvane: cannot start a worker thread\n";
    std::fflush(nullptr);
    std::_Exit(kExitFailed);  // the runs in progress cannot be joined before they end
  }
  UnitRun* u = unit.get();
  u->shower = std::thread([u, log = options_.log] {
    u->ended = ShowAndLog(*u->run, u->ports, log);
    u->finished.store(true);
  });
  std::lock_guard lock(mutex_);
  runs_.push_back(std::move(unit));
}

void Station::Finish(UnitRun& unit) {
  DeviceResult result;
  result.ports = unit.ports;
  const ConsoleView& view = unit.run->view();
  result.progress = view.progress();
  result.seconds = view.seconds();
  if (view.transfer_began()) {
    std::uint64_t length = 0;
    if (sha256_.empty()) sha256_ = PayloadHash(options_.image, length);
    result.sha256 = sha256_;
  }
  result.outcome = unit.ended ? view.result()->transfer : TransferOutcome::kNoAnswer;
  const bool complete = unit.ended && view.result()->outcome == RunOutcome::kComplete;
  if (unit.ended) {
    if (const std::optional<Guidance> guidance = GuidanceFor(*view.result())) {
      output_.Advise(unit.number, *guidance);
    }
  }
  output_.Result(unit.number, result);
  if (complete) {
    ++completed_;
  } else {
    ++failed_;
  }
  std::lock_guard lock(mutex_);
  units_.Ended(unit.number, complete, clock_.Now());
}

void Station::Reap() {
  std::vector<std::unique_ptr<UnitRun>> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      if ((*it)->finished.load()) {
        done.push_back(std::move(*it));
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& unit : done) {
    unit->shower.join();
    Finish(*unit);
    if (unit->ended) {
      unit->run.reset();  // closes the input its transfer left open
    } else {
      stuck_.push_back(std::move(unit));
      ++stuck_count_;
    }
    std::size_t running = 0;
    {
      std::lock_guard lock(mutex_);
      running = runs_.size();
    }
    output_.UnitCounts(completed_, failed_.load(), running);
  }
}

void Station::Pause() {
  bool running = false;
  {
    std::lock_guard lock(mutex_);
    running = !runs_.empty();
  }
  // In virtual time a wait of this thread's would let the time run on while
  // a run's thread is busy; with runs in progress only their waits move it.
  if (running && backend_.sim.services && backend_.sim.services->virtual_clock()) {
    std::this_thread::sleep_for(2ms);
  } else if (changes_seen_ && Taking()) {
    AwaitPortChange(*changes_seen_);
  } else {
    clock_.Sleep(kLookEvery);
  }
}

void Station::AwaitPortChange(std::uint32_t seen) {
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + kLookEvery;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  };
  midi_.WaitForPortChange(seen, left());
  // Then on while more come, within the same time.
  for (std::optional<std::uint32_t> now = midi_.PortChanges(); now && *now != seen && left() > 0ms;
       now = midi_.PortChanges()) {
    seen = *now;
    midi_.WaitForPortChange(seen, std::min(kPortsSettle, left()));
  }
}

void Station::WatchForSecondInterrupt() {
  std::thread([this] {
    while (interrupts.load() < 2) std::this_thread::sleep_for(50ms);
    std::wstring cut = L"stopped at once; cut off:";
    int code = kExitFailed;
    {
      std::lock_guard lock(mutex_);
      // Nothing cut off: the units that ran earned the status.
      if (runs_.empty() && failed_.load() == 0 && stuck_count_.load() == 0) code = kExitOk;
      if (runs_.empty()) cut += L" none";
      for (std::size_t i = 0; i < runs_.size(); ++i) {
        cut += (i == 0 ? L" unit " : L", unit ") + std::to_wstring(runs_[i]->number) + L" (" +
               Utf8ToWide(runs_[i]->ports.Label()) + L")";
      }
    }
    output_.StationLine(cut);
    std::fflush(nullptr);
    std::_Exit(code);
  }).detach();
}

int Station::Run() {
  std::signal(SIGINT, OnInterrupt);
  WatchForSecondInterrupt();
  output_.StationLine(L"Waiting for devices; Ctrl-C stops taking new ones");
  for (;;) {
    Reap();
    if (!Taking()) {
      std::lock_guard lock(mutex_);
      if (runs_.empty()) break;
    }
    if (!Taking() && !said_stopping_) {
      said_stopping_ = true;
      output_.StationLine(L"No new units; ending when the runs in progress end");
    }
    if (Taking()) {
      Follow();
      bool fresh = false;
      {
        std::lock_guard lock(mutex_);
        fresh = units_.NewPortsSince() || left_out_;
      }
      if (fresh) Search();
    }
    Pause();
  }
  output_.Finish();
  const int code = failed_ == 0 && stuck_.empty() ? kExitOk : kExitFailed;
  if (!stuck_.empty()) {
    GiveUpOnStuckRun("an upgrade", stuck_.front()->run->silence_limit());
  }
  if (backend_.name == "sim") ReportSimulatedDevices(backend_, options_.image, std::cerr);
  return code;
}

}  // namespace

int RunStation(MidiBackend& backend, const StationOptions& options) {
  ChosenOutput chosen(options.json);
  chosen.terminal().ShowAsSeveral();
  RunOutput& output = chosen.get();
  if (SystemSignatureVerifier().Verify(options.image) == SignatureVerdict::kDigestMismatch) {
    output.StationLine(kSignatureMismatchLine);
    output.Finish();
    return kExitFailed;
  }
  Station station(backend, options, output);
  return station.Run();
}

}  // namespace torvane
