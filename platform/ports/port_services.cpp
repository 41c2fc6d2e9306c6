#include "platform/ports/port_services.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "base/blocking_queue.h"
#include "platform/ports/doorbell.h"
#include "platform/ports/port_names.h"
#include "platform/ports/winmm_input.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// How long a reset or close waits for the delivery thread (see RunOnDispatcher).
constexpr auto kDispatcherLimit = 5000ms;
// How long the idle delivery thread sleeps between looks when nothing rings.
constexpr auto kIdleLook = 100ms;

class PortServices final : public MidiServices {
 public:
  PortServices(std::unique_ptr<MidiPorts> ports, std::string own_client)
      : ports_(std::move(ports)),
        own_client_(std::move(own_client)),
        dispatcher_([this] { DispatchLoop(); }) {}

  ~PortServices() override {
    // Whoever gave the callbacks may be gone already: ports still open are
    // closed without calling back. Taken out on the dispatcher, which then
    // no longer reads them.
    auto inputs = std::make_shared<std::map<std::uintptr_t, std::unique_ptr<InHandle>>>();
    std::map<std::uintptr_t, std::unique_ptr<OutHandle>> outputs;
    const bool taken = RunOnDispatcher([this, inputs] {
      std::lock_guard<std::mutex> lock(handles_mutex_);
      inputs->swap(inputs_);
    });
    {
      std::lock_guard<std::mutex> lock(handles_mutex_);
      if (!taken)
        inputs->swap(inputs_);  // the dispatcher is stuck; it reads nothing any more below
      outputs.swap(outputs_);
    }
    tasks_.Close();
    bell_.Ring();
    dispatcher_.join();
    for (auto& [id, handle] : *inputs) handle->CloseSource();
    outputs.clear();
  }

  std::uint32_t midiInGetNumDevs() override {
    std::lock_guard<std::mutex> lock(list_mutex_);
    in_snapshot_ = VisiblePorts(ports_->List(true), own_client_);
    in_listed_ = true;
    return static_cast<std::uint32_t>(in_snapshot_.size());
  }

  std::uint32_t midiOutGetNumDevs() override {
    std::lock_guard<std::mutex> lock(list_mutex_);
    out_snapshot_ = VisiblePorts(ports_->List(false), own_client_);
    out_listed_ = true;
    return static_cast<std::uint32_t>(out_snapshot_.size());
  }

  std::string midiInName(std::uint32_t device) override {
    std::lock_guard<std::mutex> lock(list_mutex_);
    if (!in_listed_)
      in_snapshot_ = VisiblePorts(ports_->List(true), own_client_), in_listed_ = true;
    return device < in_snapshot_.size() ? in_snapshot_[device] : std::string();
  }

  std::string midiOutName(std::uint32_t device) override {
    std::lock_guard<std::mutex> lock(list_mutex_);
    if (!out_listed_)
      out_snapshot_ = VisiblePorts(ports_->List(false), own_client_), out_listed_ = true;
    return device < out_snapshot_.size() ? out_snapshot_[device] : std::string();
  }

  std::optional<std::uint32_t> PortChanges() override {
    Doorbell* bell = PortChangeBell();
    if (bell == nullptr) return std::nullopt;
    return static_cast<std::uint32_t>(bell->Seen());
  }

  void WaitForPortChange(std::uint32_t seen, std::chrono::milliseconds limit) override {
    if (Doorbell* bell = PortChangeBell()) bell->WaitPast(static_cast<std::int32_t>(seen), limit);
  }

  std::string midiInIdentity(std::uint32_t device) override {
    const std::string name = midiInName(device);
    return name.empty() ? name : ports_->Identity(name);
  }

  std::string midiOutIdentity(std::uint32_t device) override {
    const std::string name = midiOutName(device);
    return name.empty() ? name : ports_->Identity(name);
  }

  MidiResult midiInOpen(HMIDIIN* phmi, std::uint32_t device, MidiInCallback callback, void* context,
                        std::uintptr_t dwInstance) override {
    if (phmi == nullptr) return MMSYSERR_INVALPARAM;
    *phmi = nullptr;
    PortTarget target;
    if (MidiResult found = Locate(true, device, target); found != MMSYSERR_NOERROR) return found;

    auto handle = std::make_unique<InHandle>();
    handle->id = NextId();
    const auto hmi = reinterpret_cast<HMIDIIN>(handle->id);
    handle->input = std::make_unique<WinMmInput>(hmi, callback, context, dwInstance);
    std::string error;
    handle->port = ports_->OpenInput(UniquePortName("in"), &target, bell_, error);
    if (!handle->port) return MMSYSERR_ERROR;
    WinMmInput* input = handle->input.get();
    {
      std::lock_guard<std::mutex> lock(handles_mutex_);
      inputs_[handle->id] = std::move(handle);
    }
    *phmi = hmi;
    RunOnDispatcher([input] { input->Notify(MIM_OPEN); });
    return MMSYSERR_NOERROR;
  }

  MidiResult midiInPrepareHeader(HMIDIIN hmi, MidiHeader* header) override {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    InHandle* handle = FindIn(hmi);
    return handle ? handle->input->Prepare(header) : MMSYSERR_INVALHANDLE;
  }

  MidiResult midiInAddBuffer(HMIDIIN hmi, MidiHeader* header) override {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    InHandle* handle = FindIn(hmi);
    return handle ? handle->input->AddBuffer(header) : MMSYSERR_INVALHANDLE;
  }

  MidiResult midiInStart(HMIDIIN hmi) override {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    InHandle* handle = FindIn(hmi);
    if (handle == nullptr) return MMSYSERR_INVALHANDLE;
    handle->input->Start();
    return MMSYSERR_NOERROR;
  }

  MidiResult midiInStop(HMIDIIN hmi) override {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    InHandle* handle = FindIn(hmi);
    if (handle == nullptr) return MMSYSERR_INVALHANDLE;
    handle->input->Stop();
    return MMSYSERR_NOERROR;
  }

  MidiResult midiInReset(HMIDIIN hmi) override {
    WinMmInput* input = nullptr;
    {
      std::lock_guard<std::mutex> lock(handles_mutex_);
      InHandle* handle = FindIn(hmi);
      if (handle == nullptr) return MMSYSERR_INVALHANDLE;
      input = handle->input.get();
      input->Stop();
    }
    // On the delivery thread, after whatever it is delivering now: the
    // buffers are back, and their callbacks over, when this returns.
    // Only a close frees the input, and closes run on that thread too.
    if (!RunOnDispatcher([input] { input->HandBackQueued(); })) return MMSYSERR_ERROR;
    return MMSYSERR_NOERROR;
  }

  MidiResult midiInClose(HMIDIIN hmi) override {
    // Shared with the task: should the dispatcher not get to it in time, it
    // may still run later and finds everything it writes alive.
    struct Closing {
      MidiResult result = MMSYSERR_NOERROR;
      std::unique_ptr<InHandle> handle;
    };
    auto closing = std::make_shared<Closing>();
    const bool ran = RunOnDispatcher([this, hmi, closing] {
      {
        std::lock_guard<std::mutex> lock(handles_mutex_);
        const auto it = inputs_.find(reinterpret_cast<std::uintptr_t>(hmi));
        if (it == inputs_.end()) {
          closing->result = MMSYSERR_INVALHANDLE;
          return;
        }
        // WinMM refuses to close an input that still holds buffers.
        if (it->second->input->HasQueuedBuffers()) {
          closing->result = MIDIERR_STILLPLAYING;
          return;
        }
        closing->handle = std::move(it->second);
        inputs_.erase(it);
      }
      closing->handle->input->Notify(MIM_CLOSE);
    });
    if (!ran) return MMSYSERR_ERROR;
    // Closing the port ends the MIDI system's calls into this input; what
    // it kept for the input goes with it.
    if (closing->handle) closing->handle->CloseSource();
    return closing->result;
  }

  MidiResult midiOutOpen(HMIDIOUT* phmo, std::uint32_t device) override {
    if (phmo == nullptr) return MMSYSERR_INVALPARAM;
    *phmo = nullptr;
    PortTarget target;
    if (MidiResult found = Locate(false, device, target); found != MMSYSERR_NOERROR) return found;
    auto handle = std::make_unique<OutHandle>();
    std::string error;
    handle->port = ports_->OpenOutput(UniquePortName("out"), &target, error);
    if (!handle->port) return MMSYSERR_ERROR;
    const std::uintptr_t id = NextId();
    {
      std::lock_guard<std::mutex> lock(handles_mutex_);
      outputs_[id] = std::move(handle);
    }
    *phmo = reinterpret_cast<HMIDIOUT>(id);
    return MMSYSERR_NOERROR;
  }

  MidiResult midiOutPrepareHeader(HMIDIOUT hmo, MidiHeader* header) override {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    if (FindOut(hmo) == nullptr) return MMSYSERR_INVALHANDLE;
    if (!WinMmInput::UsableHeader(header)) return MMSYSERR_INVALPARAM;
    header->dwFlags |= MHDR_PREPARED;
    return MMSYSERR_NOERROR;
  }

  MidiResult midiOutLongMsg(HMIDIOUT hmo, MidiHeader* header) override {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    OutHandle* handle = FindOut(hmo);
    if (handle == nullptr) return MMSYSERR_INVALHANDLE;
    if (header == nullptr) return MMSYSERR_INVALPARAM;
    if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
    // The send is synchronous: once it returns, the bytes are copied (ALSA
    // has taken the event, JACK's ring buffer holds them), so the header is
    // free again and no "still playing" ever arises.
    std::string error;
    const bool sent = handle->port->Send(header->lpData, header->dwBufferLength, error);
    MarkHeaderDone(*header);
    return sent ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
  }

  MidiResult midiOutUnprepareHeader(HMIDIOUT hmo, MidiHeader* header) override {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    if (FindOut(hmo) == nullptr) return MMSYSERR_INVALHANDLE;
    if (header == nullptr) return MMSYSERR_INVALPARAM;
    header->dwFlags &= ~(MHDR_PREPARED | MHDR_INQUEUE);
    return MMSYSERR_NOERROR;
  }

  MidiResult midiOutReset(HMIDIOUT hmo) override {
    // Sends are synchronous: nothing is ever left going out.
    std::lock_guard<std::mutex> lock(handles_mutex_);
    return FindOut(hmo) == nullptr ? MMSYSERR_INVALHANDLE : MMSYSERR_NOERROR;
  }

  MidiResult midiOutClose(HMIDIOUT hmo) override {
    std::unique_ptr<OutHandle> closed;
    {
      std::lock_guard<std::mutex> lock(handles_mutex_);
      const auto it = outputs_.find(reinterpret_cast<std::uintptr_t>(hmo));
      if (it == outputs_.end()) return MMSYSERR_INVALHANDLE;
      closed = std::move(it->second);
      outputs_.erase(it);
    }
    // What is still queued leaves before the port goes (see MidiPortOut).
    closed.reset();
    return MMSYSERR_NOERROR;
  }

 private:
  struct InHandle {
    std::uintptr_t id = 0;
    std::unique_ptr<WinMmInput> input;
    // Last: it goes first, while the input still exists.
    std::unique_ptr<MidiPortIn> port;
    void CloseSource() { port.reset(); }
  };
  struct OutHandle {
    std::unique_ptr<MidiPortOut> port;
  };

  // The snapshot's port `device` and where it is in the MIDI system's list now.
  MidiResult Locate(bool input, std::uint32_t device, PortTarget& target) {
    std::lock_guard<std::mutex> lock(list_mutex_);
    std::vector<std::string>& snapshot = input ? in_snapshot_ : out_snapshot_;
    bool& listed = input ? in_listed_ : out_listed_;
    if (!listed) snapshot = VisiblePorts(ports_->List(input), own_client_), listed = true;
    if (device >= snapshot.size()) return MMSYSERR_BADDEVICEID;
    const std::optional<unsigned> index = FindPortNow(snapshot, device, ports_->List(input));
    // Unplugged since the count: WinMM says the same of a vanished driver.
    if (!index) return MMSYSERR_NODRIVER;
    target = PortTarget{snapshot[device], *index};
    return MMSYSERR_NOERROR;
  }

  // The system's bell for ports that appear or go, asked for once: asking
  // may start the notices (a JACK client joins the graph for them).
  Doorbell* PortChangeBell() {
    std::call_once(port_changes_asked_, [this] { port_changes_ = ports_->PortChanges(); });
    return port_changes_;
  }

  std::string UniquePortName(const char* role) {
    // Unique across processes and opens, so that a connection can be
    // recognised as ours by the port's name alone.
    return std::string(role) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(++port_serial_);
  }

  std::uintptr_t NextId() { return next_id_.fetch_add(1); }

  InHandle* FindIn(HMIDIIN hmi) {
    const auto it = inputs_.find(reinterpret_cast<std::uintptr_t>(hmi));
    return it == inputs_.end() ? nullptr : it->second.get();
  }
  OutHandle* FindOut(HMIDIOUT hmo) {
    const auto it = outputs_.find(reinterpret_cast<std::uintptr_t>(hmo));
    return it == outputs_.end() ? nullptr : it->second.get();
  }

  // Runs `task` on the delivery thread and waits for it, within a limit: the
  // thread only ever waits for the link's callbacks, which never block, so
  // running out means something is badly wrong. False then; the task may
  // still run later, so it must own what it touches.
  bool RunOnDispatcher(std::function<void()> task) {
    if (std::this_thread::get_id() == dispatcher_.get_id()) {
      task();
      return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    if (!tasks_.Push([task = std::move(task), done] {
          task();
          done->set_value();
        })) {
      return false;
    }
    bell_.Ring();
    return finished.wait_for(kDispatcherLimit) == std::future_status::ready;
  }

  // The delivery thread: calls back for every input, one message at a time,
  // so that callbacks for one input never overlap. Work comes from two
  // places: the tasks other threads hand over, and each input's port, filled
  // by the MIDI system's threads (JACK's real-time thread without a lock);
  // both ring the bell.
  void DispatchLoop() {
    // Every answer the link waits for passes here; on a busy machine an
    // ordinary thread can miss the few milliseconds a probe's answer has.
    ports_->RaiseThreadPriority();
    std::vector<std::uint8_t> message;
    std::vector<std::pair<WinMmInput*, MidiPortIn*>> reading;
    for (;;) {
      const std::int32_t seen = bell_.Seen();
      bool worked = false;
      while (auto task = tasks_.TryPop()) {
        (*task)();
        worked = true;
      }
      // After the tasks: a close that just ran has taken its input out of
      // this list before its port goes.
      reading.clear();
      {
        std::lock_guard<std::mutex> lock(handles_mutex_);
        for (auto& [id, handle] : inputs_)
          reading.emplace_back(handle->input.get(), handle->port.get());
      }
      for (auto& [input, port] : reading) {
        while (port->Read(message)) {
          input->Deliver(message);
          worked = true;
        }
      }
      if (worked) continue;
      if (tasks_.Drained()) return;
      bell_.WaitPast(seen, kIdleLook);
    }
  }

  // First: the ports of the handles below close before it goes.
  const std::unique_ptr<MidiPorts> ports_;
  const std::string own_client_;

  std::mutex list_mutex_;
  std::vector<std::string> in_snapshot_;
  std::vector<std::string> out_snapshot_;
  bool in_listed_ = false;
  bool out_listed_ = false;

  std::once_flag port_changes_asked_;
  Doorbell* port_changes_ = nullptr;  // ports_'s

  std::mutex handles_mutex_;
  std::map<std::uintptr_t, std::unique_ptr<InHandle>> inputs_;
  std::map<std::uintptr_t, std::unique_ptr<OutHandle>> outputs_;
  std::atomic<std::uintptr_t> next_id_{0x1000};
  std::atomic<unsigned> port_serial_{0};

  Doorbell bell_;
  BlockingQueue<std::function<void()>> tasks_;
  std::thread dispatcher_;  // last: starts once everything above exists
};

}  // namespace

std::unique_ptr<MidiServices> MakePortServices(std::unique_ptr<MidiPorts> ports,
                                               std::string own_client) {
  return std::make_unique<PortServices>(std::move(ports), std::move(own_client));
}

}  // namespace torvane
