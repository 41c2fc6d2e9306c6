// Our layout of ALSA's opaque info records. The library stands in for every
// accessor of these that the process calls, so the layout only has to agree
// with itself; callers that put them on the stack size them through the
// *_sizeof functions, which report these sizes.
#pragma once

#include <alsa/asoundlib.h>

struct _snd_seq_client_info {
  int client;
  snd_seq_client_type_t type;
  char name[64];
  int broadcast_filter;
  int error_bounce;
  unsigned char event_filter[32];  // one bit per event type
  int num_ports;
  int event_lost;
  int card;
  int pid;
};

struct _snd_seq_port_info {
  snd_seq_addr_t addr;
  char name[64];
  unsigned capability;
  unsigned type;
  int midi_channels;
  int midi_voices;
  int synth_voices;
  int read_use;
  int write_use;
  int port_specified;
  int timestamping;
  int timestamp_real;
  int timestamp_queue;
};

struct _snd_seq_port_subscribe {
  snd_seq_addr_t sender;
  snd_seq_addr_t dest;
  int queue;
  int exclusive;
  int time_update;
  int time_real;
};

struct _snd_seq_queue_tempo {
  int queue;
  unsigned tempo;
  int ppq;
  unsigned skew;
  unsigned skew_base;
};

namespace jackseq {

// Copies at most size-1 bytes and always ends the string.
void CopyName(char* to, std::size_t size, const char* from);

}  // namespace jackseq
