// Every other entry point of ALSA's sequencer library. Each says on stderr
// that it is not supported and fails: left to the real library, it would be
// handed a handle or a record of ours and go wrong quietly.
//
// This file leaves out ALSA's headers on purpose: the stubs take no
// arguments (the C calling convention lets a function ignore those it is
// given), which would clash with the declarations there.
#include <cerrno>

#include "diag.h"

// Functions returning a status: -ENOSYS.
#define JACKSEQ_FAILS(name) \
  extern "C" int name() { return jackseq::Unsupported(#name); }
// Sizes, counts and times: 0.
#define JACKSEQ_ZERO(name)          \
  extern "C" unsigned long name() { \
    jackseq::Unsupported(#name);    \
    return 0;                       \
  }
// Pointers to records: none.
#define JACKSEQ_NULL(name)        \
  extern "C" const void* name() { \
    jackseq::Unsupported(#name);  \
    return nullptr;               \
  }
// Names: an empty one, which a caller can print.
#define JACKSEQ_EMPTY_STRING(name) \
  extern "C" const char* name() {  \
    jackseq::Unsupported(#name);   \
    return "";                     \
  }
// Setters and the like.
#define JACKSEQ_NOTHING(name) \
  extern "C" void name() { jackseq::Unsupported(#name); }

// Each line defines one C symbol, so a function that gets a real implementation elsewhere in the
// library must leave these lists, or the linker finds it twice. The list a name stands in fixes
// what its caller sees. The stubs read no arguments, so nothing is written through a caller's
// pointer: snd_seq_query_subscribe_malloc returns an error and leaves the caller's record pointer
// as it was. Getters of plain numbers, such as snd_seq_queue_info_get_queue, give that same
// negative status in place of a value. With a _sizeof of 0, ALSA's _alloca macros reserve an empty
// record, which no stub here touches.
JACKSEQ_FAILS(snd_seq_client_pool_get_client)
JACKSEQ_FAILS(snd_seq_client_pool_malloc)
JACKSEQ_FAILS(snd_seq_create_event)
JACKSEQ_FAILS(snd_seq_create_queue)
JACKSEQ_FAILS(snd_seq_drop_input)
JACKSEQ_FAILS(snd_seq_drop_input_buffer)
JACKSEQ_FAILS(snd_seq_drop_output)
JACKSEQ_FAILS(snd_seq_drop_output_buffer)
JACKSEQ_FAILS(snd_seq_extract_output)
JACKSEQ_FAILS(snd_seq_get_client_pool)
JACKSEQ_FAILS(snd_seq_get_port_subscription)
JACKSEQ_FAILS(snd_seq_get_queue_info)
JACKSEQ_FAILS(snd_seq_get_queue_status)
JACKSEQ_FAILS(snd_seq_get_queue_timer)
JACKSEQ_FAILS(snd_seq_get_queue_usage)
JACKSEQ_FAILS(snd_seq_hw_open)
JACKSEQ_FAILS(snd_seq_parse_address)
JACKSEQ_FAILS(snd_seq_query_named_queue)
JACKSEQ_FAILS(snd_seq_query_port_subscribers)
JACKSEQ_FAILS(snd_seq_query_subscribe_get_client)
JACKSEQ_FAILS(snd_seq_query_subscribe_get_exclusive)
JACKSEQ_FAILS(snd_seq_query_subscribe_get_index)
JACKSEQ_FAILS(snd_seq_query_subscribe_get_num_subs)
JACKSEQ_FAILS(snd_seq_query_subscribe_get_port)
JACKSEQ_FAILS(snd_seq_query_subscribe_get_queue)
JACKSEQ_FAILS(snd_seq_query_subscribe_get_time_real)
JACKSEQ_FAILS(snd_seq_query_subscribe_get_time_update)
JACKSEQ_FAILS(snd_seq_query_subscribe_get_type)
JACKSEQ_FAILS(snd_seq_query_subscribe_malloc)
JACKSEQ_FAILS(snd_seq_queue_info_get_locked)
JACKSEQ_FAILS(snd_seq_queue_info_get_owner)
JACKSEQ_FAILS(snd_seq_queue_info_get_queue)
JACKSEQ_FAILS(snd_seq_queue_info_malloc)
JACKSEQ_FAILS(snd_seq_queue_status_get_events)
JACKSEQ_FAILS(snd_seq_queue_status_get_queue)
JACKSEQ_FAILS(snd_seq_queue_status_malloc)
JACKSEQ_FAILS(snd_seq_queue_timer_get_queue)
JACKSEQ_FAILS(snd_seq_queue_timer_get_type)
JACKSEQ_FAILS(snd_seq_queue_timer_malloc)
JACKSEQ_FAILS(snd_seq_remove_events)
JACKSEQ_FAILS(snd_seq_remove_events_get_channel)
JACKSEQ_FAILS(snd_seq_remove_events_get_event_type)
JACKSEQ_FAILS(snd_seq_remove_events_get_queue)
JACKSEQ_FAILS(snd_seq_remove_events_get_tag)
JACKSEQ_FAILS(snd_seq_remove_events_malloc)
JACKSEQ_FAILS(snd_seq_reset_pool_input)
JACKSEQ_FAILS(snd_seq_reset_pool_output)
JACKSEQ_FAILS(snd_seq_set_client_event_filter)
JACKSEQ_FAILS(snd_seq_set_client_pool)
JACKSEQ_FAILS(snd_seq_set_client_pool_input)
JACKSEQ_FAILS(snd_seq_set_client_pool_output)
JACKSEQ_FAILS(snd_seq_set_client_pool_output_room)
JACKSEQ_FAILS(snd_seq_set_input_buffer_size)
JACKSEQ_FAILS(snd_seq_set_output_buffer_size)
JACKSEQ_FAILS(snd_seq_set_queue_info)
JACKSEQ_FAILS(snd_seq_set_queue_timer)
JACKSEQ_FAILS(snd_seq_set_queue_usage)
JACKSEQ_FAILS(snd_seq_sync_output_queue)
JACKSEQ_FAILS(snd_seq_system_info)
JACKSEQ_FAILS(snd_seq_system_info_get_channels)
JACKSEQ_FAILS(snd_seq_system_info_get_clients)
JACKSEQ_FAILS(snd_seq_system_info_get_cur_clients)
JACKSEQ_FAILS(snd_seq_system_info_get_cur_queues)
JACKSEQ_FAILS(snd_seq_system_info_get_ports)
JACKSEQ_FAILS(snd_seq_system_info_get_queues)
JACKSEQ_FAILS(snd_seq_system_info_malloc)

JACKSEQ_ZERO(snd_seq_client_pool_get_input_free)
JACKSEQ_ZERO(snd_seq_client_pool_get_input_pool)
JACKSEQ_ZERO(snd_seq_client_pool_get_output_free)
JACKSEQ_ZERO(snd_seq_client_pool_get_output_pool)
JACKSEQ_ZERO(snd_seq_client_pool_get_output_room)
JACKSEQ_ZERO(snd_seq_client_pool_sizeof)
JACKSEQ_ZERO(snd_seq_get_input_buffer_size)
JACKSEQ_ZERO(snd_seq_get_output_buffer_size)
JACKSEQ_ZERO(snd_seq_query_subscribe_sizeof)
JACKSEQ_ZERO(snd_seq_queue_info_get_flags)
JACKSEQ_ZERO(snd_seq_queue_info_sizeof)
JACKSEQ_ZERO(snd_seq_queue_status_get_status)
JACKSEQ_ZERO(snd_seq_queue_status_get_tick_time)
JACKSEQ_ZERO(snd_seq_queue_status_sizeof)
JACKSEQ_ZERO(snd_seq_queue_timer_get_resolution)
JACKSEQ_ZERO(snd_seq_queue_timer_sizeof)
JACKSEQ_ZERO(snd_seq_remove_events_get_condition)
JACKSEQ_ZERO(snd_seq_remove_events_sizeof)
JACKSEQ_ZERO(snd_seq_system_info_sizeof)

JACKSEQ_NULL(snd_seq_query_subscribe_get_addr)
JACKSEQ_NULL(snd_seq_query_subscribe_get_root)
JACKSEQ_NULL(snd_seq_queue_status_get_real_time)
JACKSEQ_NULL(snd_seq_queue_timer_get_id)
JACKSEQ_NULL(snd_seq_remove_events_get_dest)
JACKSEQ_NULL(snd_seq_remove_events_get_time)

JACKSEQ_EMPTY_STRING(snd_seq_queue_info_get_name)

JACKSEQ_NOTHING(snd_seq_client_pool_copy)
JACKSEQ_NOTHING(snd_seq_client_pool_free)
JACKSEQ_NOTHING(snd_seq_client_pool_set_input_pool)
JACKSEQ_NOTHING(snd_seq_client_pool_set_output_pool)
JACKSEQ_NOTHING(snd_seq_client_pool_set_output_room)
JACKSEQ_NOTHING(snd_seq_query_subscribe_copy)
JACKSEQ_NOTHING(snd_seq_query_subscribe_free)
JACKSEQ_NOTHING(snd_seq_query_subscribe_set_client)
JACKSEQ_NOTHING(snd_seq_query_subscribe_set_index)
JACKSEQ_NOTHING(snd_seq_query_subscribe_set_port)
JACKSEQ_NOTHING(snd_seq_query_subscribe_set_root)
JACKSEQ_NOTHING(snd_seq_query_subscribe_set_type)
JACKSEQ_NOTHING(snd_seq_queue_info_copy)
JACKSEQ_NOTHING(snd_seq_queue_info_free)
JACKSEQ_NOTHING(snd_seq_queue_info_set_flags)
JACKSEQ_NOTHING(snd_seq_queue_info_set_locked)
JACKSEQ_NOTHING(snd_seq_queue_info_set_name)
JACKSEQ_NOTHING(snd_seq_queue_info_set_owner)
JACKSEQ_NOTHING(snd_seq_queue_status_copy)
JACKSEQ_NOTHING(snd_seq_queue_status_free)
JACKSEQ_NOTHING(snd_seq_queue_timer_copy)
JACKSEQ_NOTHING(snd_seq_queue_timer_free)
JACKSEQ_NOTHING(snd_seq_queue_timer_set_id)
JACKSEQ_NOTHING(snd_seq_queue_timer_set_resolution)
JACKSEQ_NOTHING(snd_seq_queue_timer_set_type)
JACKSEQ_NOTHING(snd_seq_remove_events_copy)
JACKSEQ_NOTHING(snd_seq_remove_events_free)
JACKSEQ_NOTHING(snd_seq_remove_events_set_channel)
JACKSEQ_NOTHING(snd_seq_remove_events_set_condition)
JACKSEQ_NOTHING(snd_seq_remove_events_set_dest)
JACKSEQ_NOTHING(snd_seq_remove_events_set_event_type)
JACKSEQ_NOTHING(snd_seq_remove_events_set_queue)
JACKSEQ_NOTHING(snd_seq_remove_events_set_tag)
JACKSEQ_NOTHING(snd_seq_remove_events_set_time)
JACKSEQ_NOTHING(snd_seq_system_info_copy)
JACKSEQ_NOTHING(snd_seq_system_info_free)
