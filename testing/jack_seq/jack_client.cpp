#include "jack_client.h"

#include <mutex>

namespace jackseq {

namespace {
void Quiet(const char*) {}
}  // namespace

jack_client_t* OpenJackClient(const std::string& wanted) {
  // JACK takes a colon as the end of the client's part of a port name.
  std::string name = wanted.empty() ? std::string("jack-seq") : wanted;
  for (char& c : name) {
    if (c == ':') c = '-';
  }
  const auto limit = static_cast<std::size_t>(jack_client_name_size() - 1);
  if (name.size() > limit) name.resize(limit);

  // The message hooks are process-wide: hold them quiet only for this open,
  // then give back whatever the program had set.
  static std::mutex hooks;
  std::lock_guard<std::mutex> lock(hooks);
  auto* const error_hook = jack_error_callback;
  auto* const info_hook = jack_info_callback;
  jack_set_error_function(Quiet);
  jack_set_info_function(Quiet);
  jack_status_t status{};
  jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
  jack_set_error_function(error_hook);
  jack_set_info_function(info_hook);
  return client;
}

}  // namespace jackseq
