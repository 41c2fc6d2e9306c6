/*
 * Runs a call that may block on a thread that can be abandoned, and after one abandoned JACK close
 * makes later ones return false at once.
 */
#include "platform/jack/client_close.h"

#include <atomic>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace torvane {
namespace {

std::atomic<bool> g_library_stuck{false};

}  // namespace

bool RunWithin(std::function<void()> work, std::chrono::milliseconds limit) {
  // Shared with the thread, whose own copy keeps the promise alive if the wait times out and this
  // call returns first.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread thread([work = std::move(work), done] {
    // An exception escaping here would end the process.
    work();
    done->set_value();
  });
  if (finished.wait_for(limit) == std::future_status::ready) {
    thread.join();
    return true;
  }
  thread.detach();
  return false;
}

bool CloseJackClient(jack_client_t* client, std::chrono::milliseconds limit) {
  // Copied before the close, since the client's own string may be gone when the timeout message
  // needs it.
  const std::string name = jack_get_client_name(client);
  if (g_library_stuck.load()) {
    std::cerr << "JACK: client '" << name
              << "' left open: JACK's client library is stuck in an earlier close\n";
    return false;
  }
  const bool closed = RunWithin([client] { jack_client_close(client); }, limit);
  if (!closed) {
    g_library_stuck.store(true);
    std::cerr << "JACK: client '" << name << "' did not close within "
              << std::chrono::duration<double>(limit).count()
              << " s (stuck in JACK's client library): left behind\n";
  }
  return closed;
}

bool JackClientLibraryStuck() { return g_library_stuck.load(); }

}  // namespace torvane
