#include "platform/alsa_coremidi/rtmidi_services.h"

#if defined(TORVANE_RTMIDI_HAVE_ALSA)
#include <alsa/asoundlib.h>
#include <poll.h>

#include <cerrno>
#endif

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <RtMidi.h>

#include "base/blocking_queue.h"
#include "platform/ports/port_names.h"
#include "platform/ports/port_services.h"
#if defined(TORVANE_RTMIDI_HAVE_JACK)
#include "platform/jack/jack_client.h"
#endif

namespace torvane {

namespace {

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

// RtMidi reports failures through an error callback when one is set, and
// otherwise prints warnings and throws the rest. This keeps the last text
// instead, so that callers can turn it into a result.
struct RtMidiErrorSink {
  std::string last;
  static void Record(RtMidiError::Type, const std::string& text, void* sink) {
    static_cast<RtMidiErrorSink*>(sink)->last = text;
  }
  bool Failed() const { return !last.empty(); }
};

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
  // JACK goes through our own client only; without libjack it is left out.
  if (api == RtMidi::UNIX_JACK) return false;
#endif
  return !RtMidiApiName(api).empty();
}

// An input port of RtMidi's. Its callback runs on RtMidi's thread (ALSA's or
// CoreMIDI's, never JACK's real-time one): only a copy into the queue, so
// that the MIDI system's thread never waits for the reader.
class RtMidiPortIn final : public MidiPortIn {
 public:
  explicit RtMidiPortIn(Doorbell& bell) : bell_(bell) {}
  bool Read(std::vector<std::uint8_t>& message) override {
    auto next = queue_.TryPop();
    if (!next) return false;
    message = std::move(*next);
    return true;
  }

  static void OnMessage(double, std::vector<unsigned char>* message, void* user) {
    if (message == nullptr || message->empty()) return;
    auto* self = static_cast<RtMidiPortIn*>(user);
    if (self->queue_.Push(std::vector<std::uint8_t>(message->begin(), message->end())))
      self->bell_.Ring();
  }

 private:
  Doorbell& bell_;
  BlockingQueue<std::vector<std::uint8_t>> queue_;

 public:
  RtMidiErrorSink errors;
  // Last: it goes first, and with it RtMidi's calls into the queue above.
  std::unique_ptr<RtMidiIn> rt;
};

class RtMidiPortOut final : public MidiPortOut {
 public:
  bool Send(const std::uint8_t* data, std::size_t size, std::string& error) override {
    errors.last.clear();
    try {
      rt->sendMessage(data, size);
    } catch (const RtMidiError& e) {
      errors.last = e.getMessage();
    }
    error = errors.last;
    return !errors.Failed();
  }

  RtMidiErrorSink errors;
  std::unique_ptr<RtMidiOut> rt;
};

#if defined(TORVANE_RTMIDI_HAVE_ALSA)
// The ALSA sequencer's announce port (client 0, port 1) heard by a client of
// its own: every client or port that starts, ends or changes rings the bell.
// RtMidi does not pass these on, so the watcher has its own sequencer handle
// and a thread that waits on it.
class AlsaAnnounceWatcher {
 public:
  // Null when the sequencer cannot be opened or refuses the subscription.
  static std::unique_ptr<AlsaAnnounceWatcher> Start(const std::string& client_name) {
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) != 0) return nullptr;
    snd_seq_set_client_name(seq, client_name.c_str());
    const int port = snd_seq_create_simple_port(seq, "announcements",
                                                SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0 ||
        snd_seq_connect_from(seq, port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) != 0) {
      snd_seq_close(seq);
      return nullptr;
    }
    return std::unique_ptr<AlsaAnnounceWatcher>(new AlsaAnnounceWatcher(seq));
  }

  ~AlsaAnnounceWatcher() {
    stop_.store(true);
    thread_.join();
    snd_seq_close(seq_);
  }

  Doorbell& bell() { return bell_; }

 private:
  explicit AlsaAnnounceWatcher(snd_seq_t* seq) : seq_(seq), thread_([this] { Listen(); }) {}

  static bool TellsOfPorts(int type) {
    switch (type) {
      case SND_SEQ_EVENT_CLIENT_START:
      case SND_SEQ_EVENT_CLIENT_EXIT:
      case SND_SEQ_EVENT_PORT_START:
      case SND_SEQ_EVENT_PORT_EXIT:
      case SND_SEQ_EVENT_PORT_CHANGE:
        return true;
      default:
        return false;
    }
  }

  // Waits a little at a time, so that the destructor is never kept long.
  void Listen() {
    std::vector<pollfd> fds(static_cast<std::size_t>(snd_seq_poll_descriptors_count(seq_, POLLIN)));
    snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
    while (!stop_.load()) {
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (;;) {
        snd_seq_event_t* event = nullptr;
        const int got = snd_seq_event_input(seq_, &event);
        if (got == -ENOSPC) {  // some were lost: the list is to be looked at anyway
          bell_.Ring();
          continue;
        }
        if (got < 0 || event == nullptr) break;
        if (TellsOfPorts(event->type)) bell_.Ring();
      }
    }
  }

  snd_seq_t* seq_;
  Doorbell bell_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it starts once the rest is there
};
#endif

class RtMidiPorts final : public MidiPorts {
 public:
  RtMidiPorts(RtMidi::Api api, std::string client, std::unique_ptr<RtMidiIn> lister_in,
              std::unique_ptr<RtMidiOut> lister_out)
      : api_(api),
        client_(std::move(client)),
        lister_in_(std::move(lister_in)),
        lister_out_(std::move(lister_out)) {
    lister_in_->setErrorCallback(&RtMidiErrorSink::Record, &lister_errors_);
    lister_out_->setErrorCallback(&RtMidiErrorSink::Record, &lister_errors_);
  }

  std::vector<std::string> List(bool sources) override {
    std::lock_guard<std::mutex> lock(mutex_);
    RtMidi& lister =
        sources ? static_cast<RtMidi&>(*lister_in_) : static_cast<RtMidi&>(*lister_out_);
    std::vector<std::string> names;
    try {
      const unsigned count = lister.getPortCount();
      for (unsigned i = 0; i < count; ++i) names.push_back(lister.getPortName(i));
    } catch (const RtMidiError&) {
      // A MIDI system that fails to list offers no ports.
    }
    return names;
  }

#if defined(TORVANE_RTMIDI_HAVE_ALSA)
  // The sequencer's announcements, from the first call on.
  Doorbell* PortChanges() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (api_ != RtMidi::LINUX_ALSA) return nullptr;
    if (!watcher_ && !watch_refused_) {
      watcher_ = AlsaAnnounceWatcher::Start(client_);
      watch_refused_ = !watcher_;
    }
    return watcher_ ? &watcher_->bell() : nullptr;
  }
#endif

  std::unique_ptr<MidiPortIn> OpenInput(const std::string& port_name, const PortTarget* peer,
                                        Doorbell& bell, std::string& error) override {
    return Open(std::make_unique<RtMidiPortIn>(bell), port_name, peer, error,
                [](RtMidiPortIn& port) {
                  // SysEx is what the device speaks; clock and sensing are passed on as
                  // WinMM would, the link ignores them.
                  port.rt->ignoreTypes(false, false, false);
                  port.rt->setCallback(&RtMidiPortIn::OnMessage, &port);
                });
  }

  std::unique_ptr<MidiPortOut> OpenOutput(const std::string& port_name, const PortTarget* peer,
                                          std::string& error) override {
    return Open(std::make_unique<RtMidiPortOut>(), port_name, peer, error, [](RtMidiPortOut&) {});
  }

 private:
  // Makes the port's RtMidi object, lets `configure` set it up, and opens it
  // on `peer`, or as a port of our own when there is none. Null, with
  // RtMidi's words in `error`, when RtMidi refuses.
  template <class Port, class Configure>
  std::unique_ptr<Port> Open(std::unique_ptr<Port> port, const std::string& port_name,
                             const PortTarget* peer, std::string& error, Configure configure) {
    try {
      port->rt = std::make_unique<typename decltype(port->rt)::element_type>(api_, client_);
      port->rt->setErrorCallback(&RtMidiErrorSink::Record, &port->errors);
      configure(*port);
      if (peer != nullptr) {
        port->rt->openPort(peer->index, port_name);
      } else {
        port->rt->openVirtualPort(port_name);
      }
    } catch (const RtMidiError& e) {
      port->errors.last = e.getMessage();
    }
    if (port->errors.Failed()) {
      error = port->errors.last;
      return nullptr;
    }
    return port;
  }

  const RtMidi::Api api_;
  const std::string client_;
  std::mutex mutex_;
  std::unique_ptr<RtMidiIn> lister_in_;
  std::unique_ptr<RtMidiOut> lister_out_;
  RtMidiErrorSink lister_errors_;
#if defined(TORVANE_RTMIDI_HAVE_ALSA)
  std::unique_ptr<AlsaAnnounceWatcher> watcher_;
  bool watch_refused_ = false;
#endif
};

// Empty when system `name` can be used.
std::string SystemProblem(const std::string& name) {
  const auto api = RtMidiApiByName(name);
  std::vector<RtMidi::Api> compiled;
  RtMidi::getCompiledApi(compiled);
  // JACK is ours, whether or not RtMidi was built with it.
  const bool built = api && (*api == RtMidi::UNIX_JACK ||
                             std::find(compiled.begin(), compiled.end(), *api) != compiled.end());
  if (!api || !UsableApi(*api) || !built)
    return "MIDI system '" + name + "' is not available in this build";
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
  return {};
}

}  // namespace

std::vector<std::string> RtMidiApiNames() {
  std::vector<RtMidi::Api> compiled;
  RtMidi::getCompiledApi(compiled);
#if defined(TORVANE_RTMIDI_HAVE_JACK)
  if (std::find(compiled.begin(), compiled.end(), RtMidi::UNIX_JACK) == compiled.end()) {
    compiled.push_back(RtMidi::UNIX_JACK);
  }
#endif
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

std::unique_ptr<MidiPorts> OpenMidiPorts(const std::string& name, const std::string& client_name,
                                         std::string& error, [[maybe_unused]] PortsFor use) {
  error = SystemProblem(name);
  if (!error.empty()) return nullptr;
  const RtMidi::Api api = *RtMidiApiByName(name);
#if defined(TORVANE_RTMIDI_HAVE_JACK)
  if (api == RtMidi::UNIX_JACK) return OpenJackPorts(client_name, error, use);
#endif
  try {
    auto lister_in = std::make_unique<RtMidiIn>(api, client_name);
    auto lister_out = std::make_unique<RtMidiOut>(api, client_name);
    return std::make_unique<RtMidiPorts>(api, client_name, std::move(lister_in),
                                         std::move(lister_out));
  } catch (const RtMidiError& e) {
    error = "cannot open the " + name + " MIDI system: " + e.getMessage();
    return nullptr;
  }
}

std::unique_ptr<MidiServices> OpenRtMidiServices(const std::string& name, std::string& error) {
  auto ports = OpenMidiPorts(name, std::string(kLinkClientName), error);
  if (!ports) return nullptr;
  return MakePortServices(std::move(ports), std::string(kLinkClientName));
}

}  // namespace torvane
