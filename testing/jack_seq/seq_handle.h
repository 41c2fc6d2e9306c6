// What a sequencer handle (snd_seq_t) is here: a client of the sequencer
// whose ports are the ports of a JACK client of its own.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jack_link.h"
#include "midi_translate.h"

namespace jackseq {

// A subscription into one of our ports gets a JACK input port of its own:
// JACK mixes whatever reaches one port, and the sequencer's readers (Wine
// above all) tell their devices apart by each event's source.
struct Lane {
  snd_seq_addr_t sender;
  int slot;
};

struct Port {
  std::string name;
  unsigned caps = 0;
  unsigned type = 0;
  int midi_channels = 0;
  int midi_voices = 0;
  int synth_voices = 0;
  int timestamping = 0;
  int timestamp_real = 0;
  int timestamp_queue = 0;
  int in_slot = -1;   // where others' connections arrive (ports others write to)
  int out_slot = -1;  // where our events leave (ports others read from)
  std::vector<Lane> lanes;
};

struct Queue {
  std::string name;
  unsigned tempo = 500000;  // microseconds per quarter note
  int ppq = 96;
  bool running = false;
  std::uint64_t start_usec = 0;  // JACK's clock when it started
};

}  // namespace jackseq

struct _snd_seq {
  int id = -1;
  int streams = 0;
  bool nonblock = false;
  std::string name;  // the client's name, as set by snd_seq_set_client_name
  // A semaphore eventfd: one count per event in the input ring, and one per
  // announcement.
  int event_fd = -1;
  // Tells this handle from an earlier one that had its number.
  std::uint64_t serial = 0;

  // Guarded by jackseq::StateMutex().
  std::unique_ptr<jackseq::JackLink> link;  // opened with the first port
  std::map<int, jackseq::Port> ports;
  std::map<int, jackseq::Queue> queues;
  // What the announce port sent (announce.h), each counted in event_fd.
  std::deque<snd_seq_event_t> announced;

  // The reading side.
  std::mutex in_mutex;
  std::deque<jackseq::DecodedEvent> decoded;
  jackseq::DecodedEvent current{};  // handed out by the last snd_seq_event_input
  std::vector<std::uint8_t> entry;

  // The writing side: SysEx pieces gather per port until their 0xF7.
  std::mutex out_mutex;
  std::map<int, std::vector<std::uint8_t>> sysex;
  std::vector<std::uint8_t> bytes;
};
