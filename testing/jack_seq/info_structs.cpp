/*
 * Gives C callers accessors for four sequencer records: client info, port info, port subscription
 * and queue tempo. A program allocates a record, fills it and reads it back through these
 * functions, while code that includes the header can reach the same fields directly. Plain fields
 * get a getter and a setter from one macro; names, addresses and the event filter have
 * hand-written ones. The accessors need a valid record, and nothing here locks one that threads
 * share.
 */
#include "info_structs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace jackseq {

// A null `from` gives an empty string. `size` is the whole buffer and must be at least 1: with 64,
// up to 63 bytes are kept and the rest of the buffer is filled with zeros.
void CopyName(char* to, std::size_t size, const char* from) {
  std::strncpy(to, from != nullptr ? from : "", size - 1);
  // strncpy leaves no terminator when the source fills all size-1 bytes, so the last byte is set
  // by hand.
  to[size - 1] = '\0';
}

}  // namespace jackseq

// malloc, free, copy and sizeof of each record.
#define JACKSEQ_RECORD(kind)                                                                      \
  extern "C" size_t snd_seq_##kind##_sizeof(void) { return sizeof(snd_seq_##kind##_t); }          \
  extern "C" int snd_seq_##kind##_malloc(snd_seq_##kind##_t** ptr) {                              \
    *ptr = static_cast<snd_seq_##kind##_t*>(std::calloc(1, sizeof(snd_seq_##kind##_t)));          \
    return *ptr != nullptr ? 0 : -ENOMEM;                                                         \
  }                                                                                               \
  extern "C" void snd_seq_##kind##_free(snd_seq_##kind##_t* obj) { std::free(obj); }              \
  extern "C" void snd_seq_##kind##_copy(snd_seq_##kind##_t* dst, const snd_seq_##kind##_t* src) { \
    *dst = *src;                                                                                  \
  }

// A plain field read and written as it is.
#define JACKSEQ_FIELD(kind, field, type, member)                                       \
  extern "C" type snd_seq_##kind##_get_##field(const snd_seq_##kind##_t* info) {       \
    return static_cast<type>(info->member);                                            \
  }                                                                                    \
  extern "C" void snd_seq_##kind##_set_##field(snd_seq_##kind##_t* info, type value) { \
    info->member = value;                                                              \
  }

// Each line expands to whole function definitions, hence no semicolon. Records from malloc start
// zeroed, so unset names are empty and unset numbers 0. The structs hold no pointers, so the plain
// assignment in copy gives a fully independent record.
JACKSEQ_RECORD(client_info)
JACKSEQ_RECORD(port_info)
JACKSEQ_RECORD(port_subscribe)
JACKSEQ_RECORD(queue_tempo)

// Client info.
JACKSEQ_FIELD(client_info, client, int, client)
JACKSEQ_FIELD(client_info, broadcast_filter, int, broadcast_filter)
JACKSEQ_FIELD(client_info, error_bounce, int, error_bounce)

extern "C" snd_seq_client_type_t snd_seq_client_info_get_type(const snd_seq_client_info_t* info) {
  // The type has a getter only, like the port count, lost events, card and pid below: a program
  // cannot change them through these accessors.
  return info->type;
}
extern "C" const char* snd_seq_client_info_get_name(snd_seq_client_info_t* info) {
  // Points into the record itself: it ends with the record, and a later set_name changes the text
  // behind it.
  return info->name;
}
extern "C" void snd_seq_client_info_set_name(snd_seq_client_info_t* info, const char* name) {
  jackseq::CopyName(info->name, sizeof info->name, name);
}
extern "C" int snd_seq_client_info_get_num_ports(const snd_seq_client_info_t* info) {
  return info->num_ports;
}
extern "C" int snd_seq_client_info_get_event_lost(const snd_seq_client_info_t* info) {
  return info->event_lost;
}
extern "C" int snd_seq_client_info_get_card(const snd_seq_client_info_t* info) {
  return info->card;
}
extern "C" int snd_seq_client_info_get_pid(const snd_seq_client_info_t* info) { return info->pid; }
extern "C" const unsigned char* snd_seq_client_info_get_event_filter(
    const snd_seq_client_info_t* info) {
  return info->event_filter;
}
extern "C" void snd_seq_client_info_set_event_filter(snd_seq_client_info_t* info,
                                                     unsigned char* filter) {
  // Copies all 32 bytes (256 bits, one per event type) whatever they hold, so `filter` must point
  // to at least that many.
  std::memcpy(info->event_filter, filter, sizeof info->event_filter);
}
extern "C" void snd_seq_client_info_event_filter_clear(snd_seq_client_info_t* info) {
  // Afterwards the check below gives 0 for every type, until bits are added again.
  std::memset(info->event_filter, 0, sizeof info->event_filter);
}
extern "C" void snd_seq_client_info_event_filter_add(snd_seq_client_info_t* info, int type) {
  // Byte type/8, bit type%8: type 60 sets bit 4 of byte 7 (0x10). The mask keeps the index within
  // the 32 bytes, so 300 lands on the bit of 44.
  info->event_filter[(type & 0xFF) / 8] |= static_cast<unsigned char>(1u << (type % 8));
}
extern "C" void snd_seq_client_info_event_filter_del(snd_seq_client_info_t* info, int type) {
  // Clears the one bit and leaves its seven neighbours alone; a bit that was not set stays as it
  // is.
  info->event_filter[(type & 0xFF) / 8] &= static_cast<unsigned char>(~(1u << (type % 8)));
}
extern "C" int snd_seq_client_info_event_filter_check(snd_seq_client_info_t* info, int type) {
  // Shifting before masking makes the result exactly 0 or 1, not the bit's own weight.
  return (info->event_filter[(type & 0xFF) / 8] >> (type % 8)) & 1;
}

// Port info.
extern "C" int snd_seq_port_info_get_client(const snd_seq_port_info_t* info) {
  return info->addr.client;
}
extern "C" void snd_seq_port_info_set_client(snd_seq_port_info_t* info, int client) {
  // An address part is one byte, so only the low eight bits are kept: 300 would be stored as 44.
  info->addr.client = static_cast<unsigned char>(client);
}
extern "C" int snd_seq_port_info_get_port(const snd_seq_port_info_t* info) {
  return info->addr.port;
}
extern "C" void snd_seq_port_info_set_port(snd_seq_port_info_t* info, int port) {
  info->addr.port = static_cast<unsigned char>(port);
}
extern "C" const snd_seq_addr_t* snd_seq_port_info_get_addr(const snd_seq_port_info_t* info) {
  // A pointer into the record, not a copy: later set_client, set_port or set_addr calls show
  // through it.
  return &info->addr;
}
extern "C" void snd_seq_port_info_set_addr(snd_seq_port_info_t* info, const snd_seq_addr_t* addr) {
  // Copied by value, so the caller's address need not outlive the call.
  info->addr = *addr;
}
extern "C" const char* snd_seq_port_info_get_name(const snd_seq_port_info_t* info) {
  return info->name;
}
extern "C" void snd_seq_port_info_set_name(snd_seq_port_info_t* info, const char* name) {
  // Cut to 63 bytes, as for client names.
  jackseq::CopyName(info->name, sizeof info->name, name);
}
// These setters store what they are given, with no range check; any limits are up to the code that
// reads the record.
JACKSEQ_FIELD(port_info, capability, unsigned int, capability)
JACKSEQ_FIELD(port_info, type, unsigned int, type)
JACKSEQ_FIELD(port_info, midi_channels, int, midi_channels)
JACKSEQ_FIELD(port_info, midi_voices, int, midi_voices)
JACKSEQ_FIELD(port_info, synth_voices, int, synth_voices)
JACKSEQ_FIELD(port_info, port_specified, int, port_specified)
JACKSEQ_FIELD(port_info, timestamping, int, timestamping)
JACKSEQ_FIELD(port_info, timestamp_real, int, timestamp_real)
JACKSEQ_FIELD(port_info, timestamp_queue, int, timestamp_queue)
extern "C" int snd_seq_port_info_get_read_use(const snd_seq_port_info_t* info) {
  // The two use counts can only be read here; no accessor sets them.
  return info->read_use;
}
extern "C" int snd_seq_port_info_get_write_use(const snd_seq_port_info_t* info) {
  return info->write_use;
}

// Subscriptions.
extern "C" const snd_seq_addr_t* snd_seq_port_subscribe_get_sender(
    const snd_seq_port_subscribe_t* info) {
  // Like the port address, this stays tied to the record: copy it to keep it beyond the record's
  // life.
  return &info->sender;
}
extern "C" void snd_seq_port_subscribe_set_sender(snd_seq_port_subscribe_t* info,
                                                  const snd_seq_addr_t* addr) {
  info->sender = *addr;
}
extern "C" const snd_seq_addr_t* snd_seq_port_subscribe_get_dest(
    const snd_seq_port_subscribe_t* info) {
  return &info->dest;
}
extern "C" void snd_seq_port_subscribe_set_dest(snd_seq_port_subscribe_t* info,
                                                const snd_seq_addr_t* addr) {
  info->dest = *addr;
}
// Only stored here: setting `exclusive` or a time option has no effect until code that makes the
// subscription reads the record.
JACKSEQ_FIELD(port_subscribe, queue, int, queue)
JACKSEQ_FIELD(port_subscribe, exclusive, int, exclusive)
JACKSEQ_FIELD(port_subscribe, time_update, int, time_update)
JACKSEQ_FIELD(port_subscribe, time_real, int, time_real)

// Queue tempo.
extern "C" int snd_seq_queue_tempo_get_queue(const snd_seq_queue_tempo_t* info) {
  // No setter for the queue number here, unlike the fields below.
  return info->queue;
}
// A fresh record from malloc has tempo and ppq 0, so code that divides by either must first see
// them filled in.
JACKSEQ_FIELD(queue_tempo, tempo, unsigned int, tempo)
JACKSEQ_FIELD(queue_tempo, ppq, int, ppq)
JACKSEQ_FIELD(queue_tempo, skew, unsigned int, skew)
JACKSEQ_FIELD(queue_tempo, skew_base, unsigned int, skew_base)
