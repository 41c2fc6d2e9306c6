#include "announce.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "jack_client.h"

namespace jackseq {

// The JACK client that hears of ports coming and going, and the thread that
// turns that into announcements.
class AnnounceWatcher {
 public:
  // Opens and activates the client; null with -errno in `error`.
  static AnnounceWatcherPtr Start(int& error);
  // Marks the listing stale. Any thread, JACK's included: it takes only a
  // lock of its own, held for an instant, and never waits for anything else.
  void Wake();

  // The listing the last announcements were made from. Guarded by
  // StateMutex().
  std::vector<ClientView> last;

 private:
  friend struct AnnounceWatcherDeleter;
  AnnounceWatcher() = default;
  static void OnPortRegistration(jack_port_id_t, int, void* self);
  void Run();

  jack_client_t* client_ = nullptr;
  bool activated_ = false;
  std::thread thread_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stale_ = false;  // guarded by wake_mutex_
  bool stop_ = false;   // guarded by wake_mutex_
};

namespace {

struct Subscription {
  snd_seq_t* seq;
  int port;
};

// Guarded by StateMutex().
struct AnnounceState {
  std::vector<Subscription> subscriptions;
  AnnounceWatcherPtr watcher;
};

AnnounceState& state() {
  static auto* s = new AnnounceState();  // lives to the very end, as the registry's
  return *s;
}

// An announcement goes to every subscription, as the kernel's sequencer
// sends it: from 0:1, direct, addressed to the subscribed port.
void Deliver(int type, int client, int port) {
  snd_seq_event_t ev{};
  ev.type = static_cast<snd_seq_event_type_t>(type);
  ev.flags = SND_SEQ_TIME_STAMP_TICK | SND_SEQ_TIME_MODE_ABS | SND_SEQ_EVENT_LENGTH_FIXED;
  ev.queue = SND_SEQ_QUEUE_DIRECT;
  ev.source.client = SND_SEQ_CLIENT_SYSTEM;
  ev.source.port = SND_SEQ_PORT_SYSTEM_ANNOUNCE;
  ev.data.addr.client = static_cast<unsigned char>(client);
  ev.data.addr.port = static_cast<unsigned char>(port);
  for (const Subscription& sub : state().subscriptions) {
    ev.dest.client = static_cast<unsigned char>(sub.seq->id);
    ev.dest.port = static_cast<unsigned char>(sub.port);
    sub.seq->announced.push_back(ev);
    // One count per event, as the process callback counts MIDI events: poll
    // wakes, and the reader takes announcements before the ring's entries.
    const std::uint64_t one = 1;
    const ssize_t written = ::write(sub.seq->event_fd, &one, sizeof one);
    (void)written;
  }
}

// What changed from `before` to `now`: every exit first (a client number can
// have been given to another client meanwhile), then every start. A client
// starts before its first port and exits after its last, as in the kernel.
void Announce(const std::vector<ClientView>& before, const std::vector<ClientView>& now) {
  std::map<int, const ClientView*> old_clients, new_clients;
  for (const ClientView& c : before) old_clients[c.client] = &c;
  for (const ClientView& c : now) new_clients[c.client] = &c;
  auto has_port = [](const ClientView& c, int port) {
    for (const PortView& p : c.ports) {
      if (p.port == port) return true;
    }
    return false;
  };
  for (const ClientView& c : before) {
    auto found = new_clients.find(c.client);
    const bool gone = found == new_clients.end() || found->second->serial != c.serial;
    for (const PortView& p : c.ports) {
      if (gone || !has_port(*found->second, p.port))
        Deliver(SND_SEQ_EVENT_PORT_EXIT, c.client, p.port);
    }
    if (gone) Deliver(SND_SEQ_EVENT_CLIENT_EXIT, c.client, 0);
  }
  for (const ClientView& c : now) {
    auto found = old_clients.find(c.client);
    const bool fresh = found == old_clients.end() || found->second->serial != c.serial;
    if (fresh) Deliver(SND_SEQ_EVENT_CLIENT_START, c.client, 0);
    for (const PortView& p : c.ports) {
      if (fresh || !has_port(*found->second, p.port))
        Deliver(SND_SEQ_EVENT_PORT_START, c.client, p.port);
    }
  }
}

}  // namespace

AnnounceWatcherPtr AnnounceWatcher::Start(int& error) {
  AnnounceWatcherPtr watcher(new AnnounceWatcher());
  watcher->client_ = OpenJackClient("jack-seq-announce");
  if (watcher->client_ == nullptr) {
    error = -ENOENT;
    return nullptr;
  }
  // JACK calls a client back only once it is activated, and takes the
  // callbacks only before. With no process callback and no ports, the
  // client is not in the server's graph: it costs no cycle anything.
  if (jack_set_port_registration_callback(watcher->client_, &AnnounceWatcher::OnPortRegistration,
                                          watcher.get()) != 0 ||
      jack_activate(watcher->client_) != 0) {
    error = -EIO;
    return nullptr;
  }
  watcher->activated_ = true;
  watcher->thread_ = std::thread([w = watcher.get()] { w->Run(); });
  return watcher;
}

void AnnounceWatcher::Wake() {
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    stale_ = true;
  }
  wake_.notify_one();
}

// On JACK's notification thread (never its process thread). Taking
// StateMutex() here could deadlock: see announce.h.
void AnnounceWatcher::OnPortRegistration(jack_port_id_t, int, void* self) {
  static_cast<AnnounceWatcher*>(self)->Wake();
}

void AnnounceWatcher::Run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wake_mutex_);
      wake_.wait(lock, [this] { return stale_ || stop_; });
      if (stop_) return;
      stale_ = false;
    }
    std::lock_guard<std::mutex> lock(StateMutex());
    if (state().watcher.get() != this) continue;  // taken down meanwhile
    std::vector<ClientView> now = Snapshot();
    Announce(last, now);
    last = std::move(now);
  }
}

void AnnounceWatcherDeleter::operator()(AnnounceWatcher* watcher) const {
  // The client first: no callback can reach the watcher after it is closed.
  if (watcher->client_ != nullptr) {
    if (watcher->activated_) jack_deactivate(watcher->client_);
    jack_client_close(watcher->client_);
  }
  {
    std::lock_guard<std::mutex> lock(watcher->wake_mutex_);
    watcher->stop_ = true;
  }
  watcher->wake_.notify_one();
  if (watcher->thread_.joinable()) watcher->thread_.join();
  delete watcher;
}

ClientView SystemClient() {
  ClientView system;
  system.client = SND_SEQ_CLIENT_SYSTEM;
  system.name = "System";
  Port timer;
  timer.name = "Timer";
  timer.caps = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
  Port announce;
  announce.name = "Announce";
  announce.caps = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
  system.ports.push_back({SND_SEQ_PORT_SYSTEM_TIMER, timer});
  system.ports.push_back({SND_SEQ_PORT_SYSTEM_ANNOUNCE, announce});
  return system;
}

int AnnounceSubscribe(snd_seq_t* seq, int port) {
  if (seq->ports.count(port) == 0) return -EINVAL;
  AnnounceState& s = state();
  for (const Subscription& sub : s.subscriptions) {
    if (sub.seq == seq && sub.port == port) return -EBUSY;
  }
  if (!s.watcher) {
    int error = 0;
    AnnounceWatcherPtr watcher = AnnounceWatcher::Start(error);
    if (!watcher) return error;
    // Announced is what changes from here on (the caller holds StateMutex(),
    // so the watcher's thread compares with this and nothing earlier).
    watcher->last = Snapshot();
    s.watcher = std::move(watcher);
  }
  s.subscriptions.push_back({seq, port});
  return 0;
}

int AnnounceUnsubscribe(snd_seq_t* seq, int port) {
  auto& subs = state().subscriptions;
  for (auto sub = subs.begin(); sub != subs.end(); ++sub) {
    if (sub->seq == seq && sub->port == port) {
      subs.erase(sub);
      return 0;
    }
  }
  return -ENOENT;
}

void AnnounceForget(snd_seq_t* seq) {
  std::erase_if(state().subscriptions, [seq](const Subscription& sub) { return sub.seq == seq; });
}

void AnnounceForgetPort(snd_seq_t* seq, int port) {
  std::erase_if(state().subscriptions,
                [&](const Subscription& sub) { return sub.seq == seq && sub.port == port; });
}

AnnounceWatcherPtr AnnounceTakeIdle() {
  AnnounceState& s = state();
  if (!s.subscriptions.empty()) return nullptr;
  return std::move(s.watcher);
}

void AnnounceChanged() {
  if (state().watcher) state().watcher->Wake();
}

}  // namespace jackseq
