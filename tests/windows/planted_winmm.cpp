// A stand-in winmm.dll, as someone might leave one in a Downloads folder, for
// the DLL planting test. Whenever a process loads it, it says so: a line on
// the standard error and a file beside itself (winmm.dll.loaded, naming the
// program), which also catches a dialog whose standard error nobody reads.
//
// It exports the WinMM functions the tools call (cmake/winmm.def), so that a
// program importing them at load time binds to it and runs on: a missing
// export would stop such a program before this DllMain ran, and the test
// would learn nothing. Each function answers as a machine without MIDI.
#include <windows.h>

#include <cwchar>

namespace {

// WinMM's codes, spelled out: mmsystem.h would declare these functions as
// imports.
constexpr UINT kNoDriver = 6;  // MMSYSERR_NODRIVER
constexpr UINT kNoCando = 97;  // TIMERR_NOCANDO

void Announce(HINSTANCE self) {
  // Our own path, as the loader recorded it: its file name is spelled as the
  // importer spelled it (WINMM.dll), so the marker gets a fixed name.
  wchar_t marker[MAX_PATH + 32] = {};
  const DWORD length = GetModuleFileNameW(self, marker, MAX_PATH);
  wchar_t* slash = length > 0 && length < MAX_PATH ? wcsrchr(marker, L'\\') : nullptr;
  if (slash != nullptr) {
    lstrcpyW(slash + 1, L"winmm.dll.loaded");
    wchar_t program[MAX_PATH] = {};
    const DWORD program_length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    const HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(file, program, program_length * sizeof(wchar_t), &written, nullptr);
      CloseHandle(file);
    }
  }
  static const char line[] = "planted winmm.dll loaded\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, sizeof line - 1, &written, nullptr);
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) Announce(self);
  return TRUE;
}

UINT WINAPI midiInGetNumDevs() { return 0; }
UINT WINAPI midiOutGetNumDevs() { return 0; }
UINT WINAPI midiInGetDevCapsW(UINT_PTR, void*, UINT) { return kNoDriver; }
UINT WINAPI midiOutGetDevCapsW(UINT_PTR, void*, UINT) { return kNoDriver; }
UINT WINAPI midiInOpen(void*, UINT, DWORD_PTR, DWORD_PTR, DWORD) { return kNoDriver; }
UINT WINAPI midiInClose(void*) { return kNoDriver; }
UINT WINAPI midiInPrepareHeader(void*, void*, UINT) { return kNoDriver; }
UINT WINAPI midiInUnprepareHeader(void*, void*, UINT) { return kNoDriver; }
UINT WINAPI midiInAddBuffer(void*, void*, UINT) { return kNoDriver; }
UINT WINAPI midiInStart(void*) { return kNoDriver; }
UINT WINAPI midiInStop(void*) { return kNoDriver; }
UINT WINAPI midiInReset(void*) { return kNoDriver; }
UINT WINAPI midiOutOpen(void*, UINT, DWORD_PTR, DWORD_PTR, DWORD) { return kNoDriver; }
UINT WINAPI midiOutClose(void*) { return kNoDriver; }
UINT WINAPI midiOutPrepareHeader(void*, void*, UINT) { return kNoDriver; }
UINT WINAPI midiOutUnprepareHeader(void*, void*, UINT) { return kNoDriver; }
UINT WINAPI midiOutLongMsg(void*, void*, UINT) { return kNoDriver; }
UINT WINAPI midiOutReset(void*) { return kNoDriver; }
UINT WINAPI timeBeginPeriod(UINT) { return kNoCando; }
UINT WINAPI timeEndPeriod(UINT) { return kNoCando; }

}  // extern "C"
