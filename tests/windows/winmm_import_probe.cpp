// Imports WinMM the ordinary way, at load time, as the tools did before they
// delay-loaded it. The DLL planting test runs it beside the stand-in
// winmm.dll first: it must load the stand-in, or the test's set-up (folder,
// Wine's DLL overrides, the stand-in's exports) could not catch a tool that
// does the same.
#include <windows.h>
#include <mmsystem.h>

#include <cstdio>

int main() {
  std::printf("MIDI outputs: %u\n", midiOutGetNumDevs());
  return 0;
}
