// How the library speaks up: one line on stderr for what it does not do,
// and ALSA's own error hook for what the real library reports through it.
#pragma once

namespace jackseq {

// "jack-seq: FUNCTION is not supported[: why]"; returns -ENOSYS.
int Unsupported(const char* function, const char* why = nullptr);

// Reports like ALSA's library does (through snd_lib_error, so that a program
// that silenced ALSA silences this too); stderr when libasound is not loaded.
void ReportError(const char* function, int err, const char* message);

}  // namespace jackseq
