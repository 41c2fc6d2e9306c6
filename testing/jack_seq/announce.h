// The system client (0, "System") and its announce port (0:1): a handle
// subscribed to it receives CLIENT_START/CLIENT_EXIT and PORT_START/PORT_EXIT
// as clients and ports of the sequencer come and go, as the kernel's
// sequencer sends them. Programs that watch for devices need it: Chromium's
// Web MIDI does not start unless the subscription succeeds, and waits for the
// CLIENT_EXIT of its own output client to stop its event thread.
//
// Here the sequencer's clients and ports are what Snapshot() lists: this
// process's handles and the JACK server's clients with MIDI ports. While any
// handle is subscribed, a JACK client of its own (activated, with no ports
// and no process callback) gets JACK's port registration callback; the
// callback only marks the listing stale and wakes a thread of ours, which
// compares a new Snapshot() with the last and hands the differences out.
// JACK tells of a client's ports only while that client is active (of those
// it had, when it activates; of their end, when it deactivates): the ports of
// a client that never activates are listed, but announced only when something
// else makes the watcher look again. MIDI programs on JACK are active.
// The callback never takes StateMutex(): JACK's notifications can arrive
// while a caller holds it inside a JACK call (a jack_client_open waits for the
// server, which waits for every client's notification thread).
#pragma once

#include <alsa/asoundlib.h>

#include <memory>

#include "registry.h"

namespace jackseq {

class AnnounceWatcher;
// Deleting the watcher stops its JACK client and its thread: never with
// StateMutex() held (the thread takes that lock).
struct AnnounceWatcherDeleter {
  void operator()(AnnounceWatcher* watcher) const;
};
using AnnounceWatcherPtr = std::unique_ptr<AnnounceWatcher, AnnounceWatcherDeleter>;

// The system client as real ALSA shows it (kernel client 0 with the ports
// "Timer" and "Announce", both of type 0: no MIDI device).
ClientView SystemClient();

// The rest is called with StateMutex() held.

// Subscribes `port` of `seq` to the announce port: 0, -EBUSY when it is
// already, -EINVAL when there is no such port, -errno when JACK refused.
int AnnounceSubscribe(snd_seq_t* seq, int port);
// 0, or -ENOENT when it was not subscribed.
int AnnounceUnsubscribe(snd_seq_t* seq, int port);
// Drops every subscription of a handle that closes, or of one of its ports.
void AnnounceForget(snd_seq_t* seq);
void AnnounceForgetPort(snd_seq_t* seq, int port);
// When no subscription is left, the watcher, for the caller to let go of
// once it has let go of StateMutex(); null otherwise.
AnnounceWatcherPtr AnnounceTakeIdle();
// A change in this process (a handle opened or closed, a port created or
// deleted): the listing is looked at again. Never waits.
void AnnounceChanged();

}  // namespace jackseq
