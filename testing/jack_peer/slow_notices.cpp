// Preloaded (LD_PRELOAD) into a program under test: makes JACK's client
// library slow where it is fragile. When another client joins the server,
// the library's notification thread maps that client's synchronisation
// segment while holding a lock of the library; here it first sleeps there,
// as a thread preempted inside that lock on a loaded machine would. A close
// that cancels the thread in that window leaves the lock taken for good.
//
// The window opens only if the client joins after the program's last request
// to the server (the server waits for what the notice answers), so the close
// can pause first too: a client that joins during that pause makes the close
// meet the hang every time, instead of once in a few dozen runs.
//
//   TORVANE_SLOW_NOTICE_CLIENT  only for a joining client whose name holds
//                               this text (default: every client)
//   TORVANE_SLOW_NOTICE_MS      how long the notice takes (default 4000)
//   TORVANE_SLOW_CLOSE_MS       how long jack_client_close pauses before it
//                               begins (default 0)
#include <dlfcn.h>
#include <jack/jack.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using ShmOpen = int (*)(const char*, int, mode_t);
using ClientClose = int (*)(jack_client_t*);

long Milliseconds(const char* variable, long otherwise) {
  const char* text = std::getenv(variable);
  return text != nullptr ? std::strtol(text, nullptr, 10) : otherwise;
}

void Pause(long ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

bool Slowed(const char* segment) {
  // The library names a client's segment "jack_sem.<user>_<server>_<client>".
  if (std::strstr(segment, "jack_sem") == nullptr) return false;
  const char* client = std::getenv("TORVANE_SLOW_NOTICE_CLIENT");
  return client == nullptr || std::strstr(segment, client) != nullptr;
}

}  // namespace

// A program maps its own client's segment on the thread that opens it (the
// main thread here), another client's on the notification thread.
extern "C" int shm_open(const char* name, int flags, mode_t mode) {
  static const auto real = reinterpret_cast<ShmOpen>(dlsym(RTLD_NEXT, "shm_open"));
  if (gettid() != getpid() && Slowed(name)) Pause(Milliseconds("TORVANE_SLOW_NOTICE_MS", 4000));
  return real(name, flags, mode);
}

extern "C" int jack_client_close(jack_client_t* client) {
  static const auto real = reinterpret_cast<ClientClose>(dlsym(RTLD_NEXT, "jack_client_close"));
  Pause(Milliseconds("TORVANE_SLOW_CLOSE_MS", 0));
  return real(client);
}
