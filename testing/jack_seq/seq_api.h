// What the sequencer's entry points share.
#pragma once

#include <alsa/asoundlib.h>

namespace jackseq {

// A subscription is a JACK connection (into our own ports, through a lane);
// one from the system announce port (0:1) is the watcher's (announce.h).
int Subscribe(snd_seq_t* seq, const snd_seq_addr_t& sender, const snd_seq_addr_t& dest);
int Unsubscribe(snd_seq_t* seq, const snd_seq_addr_t& sender, const snd_seq_addr_t& dest);

// Starts, stops or continues one of the handle's queues (or sets its tempo).
int ControlQueue(snd_seq_t* seq, int queue, int type, int value, const char* function);

}  // namespace jackseq
