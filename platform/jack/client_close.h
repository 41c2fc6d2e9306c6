// Closing a JACK client without hanging the program.
//
// jack_client_close stops the client library's notification thread with an
// asynchronous cancel. When that lands while the thread handles the server's
// notice that some other client came or went, the thread dies holding a lock
// of the library, and the close (and every later open or close in the
// process) waits for that lock forever. No order of our own calls avoids it:
// any program's client may come or go at that moment, and a loaded machine
// preempts the thread inside that lock often enough to see it (a device
// simulator hung at its exit in one of fifteen runs of the JACK tests with
// every core busy, as the tool's clients left the server).
//
// So a close runs on a thread of its own and is waited for a few seconds; a
// close that does not return by then is left behind, said on stderr, and the
// program goes on to end as its run earned. After that no JACK client opens
// in this process any more: its open would wait on the same lock.
#pragma once

#include <chrono>
#include <functional>

#include <jack/jack.h>

namespace torvane {

// How long a close may take before it is left behind. A close that works
// takes a few periods of the server.
inline constexpr std::chrono::milliseconds kJackCloseLimit{3000};

// Runs `work` on a thread of its own and waits for it up to `limit`. True
// when it returned in time; false when it is still running, left to itself.
// `work` must own all it uses.
bool RunWithin(std::function<void()> work, std::chrono::milliseconds limit);

// Closes `client` within `limit`. False, with one line on stderr, when the
// close was left behind, or was not tried because an earlier one is stuck in
// the library.
bool CloseJackClient(jack_client_t* client, std::chrono::milliseconds limit = kJackCloseLimit);

// True once a close has been left behind: opening a client would hang.
bool JackClientLibraryStuck();

}  // namespace torvane
