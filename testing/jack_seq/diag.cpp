#include "diag.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>

namespace jackseq {

namespace {
// The signature of ALSA's error hook (snd_lib_error_handler_t).
using AlsaErrorHook = void (*)(const char* file, int line, const char* function, int err,
                               const char* fmt, ...);
}  // namespace

int Unsupported(const char* function, const char* why) {
  if (why != nullptr) {
    std::fprintf(stderr, "jack-seq: %s is not supported: %s\n", function, why);
  } else {
    std::fprintf(stderr, "jack-seq: %s is not supported\n", function);
  }
  return -ENOSYS;
}

void ReportError(const char* function, int err, const char* message) {
  // The hook is a variable of libasound's, replaced by snd_lib_error_set_handler.
  auto* hook = reinterpret_cast<AlsaErrorHook*>(dlsym(RTLD_DEFAULT, "snd_lib_error"));
  if (hook != nullptr && *hook != nullptr) {
    (*hook)(__FILE__, __LINE__, function, err, "%s", message);
    return;
  }
  std::fprintf(stderr, "jack-seq: %s: %s\n", function, message);
}

}  // namespace jackseq
