#include "midi/rtmidi/rtmidi_services.h"

#if defined(TORVANE_RTMIDI_HAVE_ALSA)
#include <alsa/asoundlib.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "midi/rtmidi/doorbell.h"
#include "midi/rtmidi/port_names.h"
#include "midi/rtmidi/rtmidi_api.h"
#include "midi/rtmidi/winmm_input.h"
#if defined(TORVANE_RTMIDI_HAVE_JACK)
#include "midi/rtmidi/jack_watch.h"
#endif

namespace torvane {

std::optional<RtMidi::Api> RtMidiApiByName(const std::string& name) {
  if (name == "alsa") return RtMidi::LINUX_ALSA;
  if (name == "jack") return RtMidi::UNIX_JACK;
  if (name == "coremidi") return RtMidi::MACOSX_CORE;
  return std::nullopt;
}

std::string RtMidiApiName(RtMidi::Api api) {
  switch (api) {
    case RtMidi::LINUX_ALSA:
      return "alsa";
    case RtMidi::UNIX_JACK:
      return "jack";
    case RtMidi::MACOSX_CORE:
      return "coremidi";
    default:
      return {};
  }
}

void RtMidiErrorSink::Record(RtMidiError::Type, const std::string& text, void* sink) {
  static_cast<RtMidiErrorSink*>(sink)->last = text;
}

namespace {

using namespace std::chrono_literals;

// How long an open waits for JACK to show the new connection.
constexpr auto kConnectLimit = 1000ms;
// How long a reset or close waits for the delivery thread (see RunOnDispatcher).
constexpr auto kDispatcherLimit = 5000ms;
// How long the idle delivery thread sleeps between looks when nothing rings.
constexpr auto kIdleLook = 100ms;

#if defined(TORVANE_RTMIDI_HAVE_ALSA)
// Opens the ALSA sequencer and closes it again, with ALSA's error messages
// held back meanwhile; 0, or ALSA's (negative) error code.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

int TrySequencer() {
  snd_lib_error_set_handler(&QuietAlsa);
  snd_seq_t* seq = nullptr;
  const int err = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
  snd_lib_error_set_handler(nullptr);
  if (err < 0) return err;
  snd_seq_close(seq);
  return 0;
}
#endif

bool UsableApi(RtMidi::Api api) {
#if !defined(TORVANE_RTMIDI_HAVE_JACK)
  // Without libjack there is no way to see whether a server runs short of
  // letting RtMidi try, which prints and leaves half-made clients behind.
  if (api == RtMidi::UNIX_JACK) return false;
#endif
  return !RtMidiApiName(api).empty();
}

class RtMidiServices final : public MidiServices {
 public:
  RtMidiServices(RtMidi::Api api, std::unique_ptr<RtMidiIn> lister_in, std::unique_ptr<RtMidiOut> lister_out
#if defined(TORVANE_RTMIDI_HAVE_JACK)
                 ,
                 std::unique_ptr<JackWatch> jack
#endif
                 )
      : api_(api),
        lister_in_(std::move(lister_in)),
        lister_out_(std::move(lister_out)),
#if defined(TORVANE_RTMIDI_HAVE_JACK)
        jack_(std::move(jack)),
#endif
        dispatcher_([this] { DispatchLoop(); }) {
    if (lister_in_) lister_in_->setErrorCallback(&RtMidiErrorSink::Record, &lister_errors_);
    if (lister_out_) lister_out_->setErrorCallback(&RtMidiErrorSink::Record, &lister_errors_);
  }

  ~RtMidiServices() override {
    // Whoever gave the callbacks may be gone already: ports still open are
    // closed without calling back. Taken out on the dispatcher, which then
    // no longer reads their JACK ring buffers.
    auto inputs = std::make_shared<std::map<std::uintptr_t, std::unique_ptr<InHandle>>>();
    std::map<std::uintptr_t, std::unique_ptr<OutHandle>> outputs;
    const bool taken = RunOnDispatcher([this, inputs] {
      std::lock_guard<std::mutex> lock(handles_mutex_);
      inputs->swap(inputs_);
    });
    {
      std::lock_guard<std::mutex> lock(handles_mutex_);
      if (!taken) inputs->swap(inputs_);  // the dispatcher is stuck; it reads nothing any more below
      outputs.swap(outputs_);
    }
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      stopping_ = true;
    }
    bell_.Ring();
    dispatcher_.join();
    for (auto& [id, handle] : *inputs) handle->CloseSource();
    outputs.clear();
  }

  std::uint32_t midiInGetNumDevs() override {
    std::lock_guard<std::mutex> lock(list_mutex_);
    in_snapshot_ = VisiblePorts(ListNow(true), kLinkClientName);
    in_listed_ = true;
    return static_cast<std::uint32_t>(in_snapshot_.size());
  }

  std::uint32_t midiOutGetNumDevs() override {
    std::lock_guard<std::mutex> lock(list_mutex_);
    out_snapshot_ = VisiblePorts(ListNow(false), kLinkClientName);
    out_listed_ = true;
    return static_cast<std::uint32_t>(out_snapshot_.size());
  }

  std::string midiInName(std::uint32_t device) override {
    std::lock_guard<std::mutex> lock(list_mutex_);
    if (!in_listed_) in_snapshot_ = VisiblePorts(ListNow(true), kLinkClientName), in_listed_ = true;
    return device < in_snapshot_.size() ? in_snapshot_[device] : std::string();
  }

  std::string midiOutName(std::uint32_t device) override {
    std::lock_guard<std::mutex> lock(list_mutex_);
    if (!out_listed_) out_snapshot_ = VisiblePorts(ListNow(false), kLinkClientName), out_listed_ = true;
    return device < out_snapshot_.size() ? out_snapshot_[device] : std::string();
  }

  MidiResult midiInOpen(HMIDIIN* phmi, std::uint32_t device, MidiInCallback callback, void* context,
                        std::uintptr_t dwInstance) override {
    if (phmi == nullptr) return MMSYSERR_INVALPARAM;
    *phmi = nullptr;
    std::string target;
    std::optional<unsigned> index;
    if (MidiResult found = Locate(true, device, target, index); found != MMSYSERR_NOERROR) return found;

    auto handle = std::make_unique<InHandle>();
    handle->id = NextId();
    handle->route = {this, handle->id};
    const auto hmi = reinterpret_cast<HMIDIIN>(handle->id);
    handle->input = std::make_unique<WinMmInput>(hmi, callback, context, dwInstance);
    const std::string port_name = UniquePortName("in");
#if defined(TORVANE_RTMIDI_HAVE_JACK)
    if (jack_) {
      handle->jack_in = JackInput::Open(std::string(kLinkClientName), port_name, target, bell_, handle->errors.last);
      if (!handle->jack_in && handle->errors.last.empty()) handle->errors.last = "cannot open";
    } else
#endif
    try {
      handle->rt = std::make_unique<RtMidiIn>(api_, std::string(kLinkClientName));
      handle->rt->setErrorCallback(&RtMidiErrorSink::Record, &handle->errors);
      // SysEx is what the device speaks; clock and sensing are passed on as
      // WinMM would, the link ignores them.
      handle->rt->ignoreTypes(false, false, false);
      handle->rt->setCallback(&RtMidiServices::OnRtMidiInput, &handle->route);
      handle->rt->openPort(*index, port_name);
    } catch (const RtMidiError& e) {
      handle->errors.last = e.getMessage();
    }
    if (handle->errors.Failed() || !Connected(target, port_name)) {
      handle->CloseSource();
      return MMSYSERR_ERROR;
    }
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
    // they queued for it finds no handle any more.
    if (closing->handle) closing->handle->CloseSource();
    return closing->result;
  }

  MidiResult midiOutOpen(HMIDIOUT* phmo, std::uint32_t device) override {
    if (phmo == nullptr) return MMSYSERR_INVALPARAM;
    *phmo = nullptr;
    std::string target;
    std::optional<unsigned> index;
    if (MidiResult found = Locate(false, device, target, index); found != MMSYSERR_NOERROR) return found;
    auto handle = std::make_unique<OutHandle>();
    const std::string port_name = UniquePortName("out");
#if defined(TORVANE_RTMIDI_HAVE_JACK)
    if (jack_) {
      handle->jack_out = JackOutput::Open(std::string(kLinkClientName), port_name, target, handle->errors.last);
      if (!handle->jack_out && handle->errors.last.empty()) handle->errors.last = "cannot open";
    } else
#endif
    try {
      handle->rt = std::make_unique<RtMidiOut>(api_, std::string(kLinkClientName));
      handle->rt->setErrorCallback(&RtMidiErrorSink::Record, &handle->errors);
      handle->rt->openPort(*index, port_name);
    } catch (const RtMidiError& e) {
      handle->errors.last = e.getMessage();
    }
    if (handle->errors.Failed() || !Connected(target, port_name)) return MMSYSERR_ERROR;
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
    if (header == nullptr || header->lpData == nullptr || header->dwBufferLength == 0) {
      return MMSYSERR_INVALPARAM;
    }
    header->dwFlags |= MHDR_PREPARED;
    return MMSYSERR_NOERROR;
  }

  MidiResult midiOutLongMsg(HMIDIOUT hmo, MidiHeader* header) override {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    OutHandle* handle = FindOut(hmo);
    if (handle == nullptr) return MMSYSERR_INVALHANDLE;
    if (header == nullptr) return MMSYSERR_INVALPARAM;
    if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
    handle->errors.last.clear();
    // The send is synchronous: once it returns, the bytes are copied (ALSA
    // has taken the event, JACK's ring buffer holds them), so the header is
    // free again and no "still playing" ever arises.
#if defined(TORVANE_RTMIDI_HAVE_JACK)
    if (handle->jack_out) {
      if (!handle->jack_out->Send(header->lpData, header->dwBufferLength)) handle->errors.last = "ring buffer full";
    } else
#endif
    try {
      handle->rt->sendMessage(header->lpData, header->dwBufferLength);
    } catch (const RtMidiError& e) {
      handle->errors.last = e.getMessage();
    }
    header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    return handle->errors.Failed() ? MMSYSERR_ERROR : MMSYSERR_NOERROR;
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
    // What is still queued leaves before the port goes (see JackOutput).
    closed.reset();
    return MMSYSERR_NOERROR;
  }

 private:
  struct Route {
    RtMidiServices* services = nullptr;
    std::uintptr_t id = 0;
  };
  struct InHandle {
    std::uintptr_t id = 0;
    Route route;
    RtMidiErrorSink errors;
    std::unique_ptr<WinMmInput> input;
    // Last: they go first, while route still exists.
    std::unique_ptr<RtMidiIn> rt;
#if defined(TORVANE_RTMIDI_HAVE_JACK)
    std::unique_ptr<JackInput> jack_in;
#endif
    void CloseSource() {
#if defined(TORVANE_RTMIDI_HAVE_JACK)
      jack_in.reset();
#endif
      rt.reset();
    }
  };
  struct OutHandle {
    RtMidiErrorSink errors;
    std::unique_ptr<RtMidiOut> rt;
#if defined(TORVANE_RTMIDI_HAVE_JACK)
    std::unique_ptr<JackOutput> jack_out;
#endif
  };
  struct Item {
    std::uintptr_t input = 0;
    std::vector<std::uint8_t> bytes;
    std::function<void()> task;
  };

  std::vector<std::string> ListNow(bool inputs) {
#if defined(TORVANE_RTMIDI_HAVE_JACK)
    if (jack_) return jack_->MidiPorts(inputs);
#endif
    RtMidi& lister = inputs ? static_cast<RtMidi&>(*lister_in_) : static_cast<RtMidi&>(*lister_out_);
    std::vector<std::string> names;
    try {
      const unsigned count = lister.getPortCount();
      for (unsigned i = 0; i < count; ++i) names.push_back(lister.getPortName(i));
    } catch (const RtMidiError&) {
      // A MIDI system that fails to list offers no ports.
    }
    return names;
  }

  // The snapshot's port `device` and where it is in RtMidi's list now.
  MidiResult Locate(bool input, std::uint32_t device, std::string& name, std::optional<unsigned>& index) {
    std::lock_guard<std::mutex> lock(list_mutex_);
    std::vector<std::string>& snapshot = input ? in_snapshot_ : out_snapshot_;
    bool& listed = input ? in_listed_ : out_listed_;
    if (!listed) snapshot = VisiblePorts(ListNow(input), kLinkClientName), listed = true;
    if (device >= snapshot.size()) return MMSYSERR_BADDEVICEID;
    name = snapshot[device];
    index = FindPortNow(snapshot, device, ListNow(input));
    // Unplugged since the count: WinMM says the same of a vanished driver.
    return index ? MMSYSERR_NOERROR : MMSYSERR_NODRIVER;
  }

  bool Connected(const std::string& target, const std::string& our_port) {
#if defined(TORVANE_RTMIDI_HAVE_JACK)
    // RtMidi does not say whether its jack_connect worked, and a fresh
    // connection carries nothing until JACK has rebuilt its graph.
    if (jack_) return jack_->WaitConnected(target, our_port, kConnectLimit);
#else
    (void)target;
    (void)our_port;
#endif
    return true;
  }

  std::string UniquePortName(const char* role) {
    // Unique across processes and opens, so that a connection can be
    // recognised as ours by the peer port's name alone.
    return std::string(role) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++port_serial_);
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

  // On RtMidi's thread (JACK's process thread, or RtMidi's ALSA or CoreMIDI
  // thread): only a copy into the queue, so that the MIDI system's thread
  // never waits for the link.
  static void OnRtMidiInput(double, std::vector<unsigned char>* message, void* user) {
    auto* route = static_cast<Route*>(user);
    if (message == nullptr || message->empty()) return;
    Item item;
    item.input = route->id;
    item.bytes.assign(message->begin(), message->end());
    route->services->Enqueue(std::move(item));
  }


  void Enqueue(Item item) {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      queue_.push_back(std::move(item));
    }
    bell_.Ring();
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
    Item item;
    item.task = [task = std::move(task), done] {
      task();
      done->set_value();
    };
    Enqueue(std::move(item));
    return finished.wait_for(kDispatcherLimit) == std::future_status::ready;
  }

  // The delivery thread: calls back for every input, one message at a time,
  // so that callbacks for one input never overlap. Work comes from two
  // places: the queue, filled by the other threads (tasks, and RtMidi's
  // messages), and each JACK input's ring buffer, filled by JACK's real-time
  // threads without a lock; both ring the bell.
  void DispatchLoop() {
    std::vector<std::uint8_t> message;
    for (;;) {
      const std::int32_t seen = bell_.Seen();
      bool worked = false;
      bool stopping = false;
      for (;;) {
        Item item;
        {
          std::lock_guard<std::mutex> lock(queue_mutex_);
          stopping = stopping_;
          if (queue_.empty()) break;
          item = std::move(queue_.front());
          queue_.pop_front();
        }
        worked = true;
        if (item.task) {
          item.task();
        } else if (WinMmInput* input = FindInput(item.input)) {
          // Safe without the lock: only a close frees an input, and closes
          // run on this thread.
          input->Deliver(item.bytes);
        }
      }
#if defined(TORVANE_RTMIDI_HAVE_JACK)
      // After the tasks: a close that just ran has taken its input out of
      // this list before its ring buffer goes.
      jack_inputs_.clear();
      {
        std::lock_guard<std::mutex> lock(handles_mutex_);
        for (auto& [id, handle] : inputs_) {
          if (handle->jack_in) jack_inputs_.emplace_back(handle->input.get(), handle->jack_in.get());
        }
      }
      for (auto& [input, jack] : jack_inputs_) {
        while (jack->Read(message)) {
          input->Deliver(message);
          worked = true;
        }
      }
#endif
      if (worked) continue;
      if (stopping) return;
      bell_.WaitPast(seen, kIdleLook);
    }
  }

  WinMmInput* FindInput(std::uintptr_t id) {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    const auto it = inputs_.find(id);
    return it == inputs_.end() ? nullptr : it->second->input.get();
  }

  const RtMidi::Api api_;
  std::mutex list_mutex_;
  std::unique_ptr<RtMidiIn> lister_in_;
  std::unique_ptr<RtMidiOut> lister_out_;
  RtMidiErrorSink lister_errors_;
  std::vector<std::string> in_snapshot_;
  std::vector<std::string> out_snapshot_;
  bool in_listed_ = false;
  bool out_listed_ = false;
#if defined(TORVANE_RTMIDI_HAVE_JACK)
  std::unique_ptr<JackWatch> jack_;
#endif

  std::mutex handles_mutex_;
  std::map<std::uintptr_t, std::unique_ptr<InHandle>> inputs_;
  std::map<std::uintptr_t, std::unique_ptr<OutHandle>> outputs_;
  std::atomic<std::uintptr_t> next_id_{0x1000};
  std::atomic<unsigned> port_serial_{0};

  Doorbell bell_;
  std::mutex queue_mutex_;
  std::deque<Item> queue_;
  bool stopping_ = false;
#if defined(TORVANE_RTMIDI_HAVE_JACK)
  std::vector<std::pair<WinMmInput*, JackInput*>> jack_inputs_;  // the dispatcher's alone
#endif
  std::thread dispatcher_;  // last: starts once everything above exists
};

}  // namespace

std::vector<std::string> RtMidiApiNames() {
  std::vector<RtMidi::Api> compiled;
  RtMidi::getCompiledApi(compiled);
  std::vector<std::string> names;
#if defined(__APPLE__)
  const RtMidi::Api usual = RtMidi::MACOSX_CORE;
#else
  const RtMidi::Api usual = RtMidi::LINUX_ALSA;
#endif
  for (RtMidi::Api api : compiled) {
    if (api == usual && UsableApi(api)) names.push_back(RtMidiApiName(api));
  }
  for (RtMidi::Api api : compiled) {
    if (api != usual && UsableApi(api)) names.push_back(RtMidiApiName(api));
  }
  return names;
}

std::string RtMidiSystemProblem(const std::string& name) {
  const auto api = RtMidiApiByName(name);
  std::vector<RtMidi::Api> compiled;
  RtMidi::getCompiledApi(compiled);
  if (!api || !UsableApi(*api) || std::find(compiled.begin(), compiled.end(), *api) == compiled.end()) {
    return "MIDI system '" + name + "' is not available in this build";
  }
#if defined(TORVANE_RTMIDI_HAVE_ALSA)
  if (*api == RtMidi::LINUX_ALSA) {
    // Without a sequencer ALSA's library prints its own complaint before
    // RtMidi throws; ask first. Asking the sequencer rather than looking for
    // /dev/snd/seq lets one in user space (with-jack-seq) answer too.
    if (const int err = TrySequencer(); err < 0) {
      return std::string("no ALSA sequencer (") + snd_strerror(err) +
             "): load the snd-seq module, or choose another --midi";
    }
  }
#endif
#if defined(TORVANE_RTMIDI_HAVE_JACK)
  if (*api == RtMidi::UNIX_JACK) {
    std::string error;
    if (!JackWatch::Open(std::string(kLinkClientName) + "-check", error)) return error;
  }
#endif
  return {};
}

std::unique_ptr<MidiServices> OpenRtMidiServices(const std::string& name, std::string& error) {
  error = RtMidiSystemProblem(name);
  if (!error.empty()) return nullptr;
  const RtMidi::Api api = *RtMidiApiByName(name);
#if defined(TORVANE_RTMIDI_HAVE_JACK)
  std::unique_ptr<JackWatch> jack;
  if (api == RtMidi::UNIX_JACK) {
    jack = JackWatch::Open(std::string(kLinkClientName) + "-watch", error);
    if (!jack) return nullptr;
  }
#endif
  try {
    // JACK's ports are listed through the watch client instead.
    std::unique_ptr<RtMidiIn> lister_in;
    std::unique_ptr<RtMidiOut> lister_out;
    if (api != RtMidi::UNIX_JACK) {
      lister_in = std::make_unique<RtMidiIn>(api, std::string(kLinkClientName));
      lister_out = std::make_unique<RtMidiOut>(api, std::string(kLinkClientName));
    }
    return std::make_unique<RtMidiServices>(api, std::move(lister_in), std::move(lister_out)
#if defined(TORVANE_RTMIDI_HAVE_JACK)
                                                ,
                                            std::move(jack)
#endif
    );
  } catch (const RtMidiError& e) {
    error = "cannot open the " + name + " MIDI system: " + e.getMessage();
    return nullptr;
  }
}

}  // namespace torvane
