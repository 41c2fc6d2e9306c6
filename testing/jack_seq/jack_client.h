// Opening JACK clients without JACK's own console chatter.
#pragma once

#include <jack/jack.h>

#include <string>

namespace jackseq {

// A client of the server JACK_DEFAULT_SERVER names, never starting one;
// null when none runs. JACK's messages about the failed attempt are kept
// quiet: the caller reports the failure its own way.
jack_client_t* OpenJackClient(const std::string& name);

}  // namespace jackseq
