#include "midi/winmm/winmm_services.h"

// After our own headers: <windows.h> turns MMSYSERR_NOERROR, MIM_DATA and
// friends into macros, which would mangle midi_services.h. From here on the
// WinMM macros are used; their values are the ones midi_services.h copies.
#include <windows.h>
#include <mmsystem.h>

#include <vector>

namespace torvane {

struct WinMmServices::InputPort {
  ::HMIDIIN handle = nullptr;
  MidiInCallback callback = nullptr;
  void* context = nullptr;
  std::uintptr_t instance = 0;
  // Headers prepared on this handle, unprepared again at its close.
  std::vector<MIDIHDR*> prepared;
};

struct WinMmServices::RealHeader {
  MIDIHDR hdr{};
};

namespace {

using InputPort = WinMmServices::InputPort;

// Our handles are pointers to our records (inputs) or WinMM's own handles
// (outputs, which need nothing of ours).
InputPort* PortOf(HMIDIIN hmi) { return reinterpret_cast<InputPort*>(hmi); }
HMIDIIN HandleOf(InputPort* port) { return reinterpret_cast<HMIDIIN>(port); }
::HMIDIOUT RealOut(HMIDIOUT hmo) { return reinterpret_cast<::HMIDIOUT>(hmo); }

MIDIHDR* RealOf(const MidiHeader* header) {
  return header->backend == nullptr ? nullptr : &static_cast<WinMmServices::RealHeader*>(header->backend)->hdr;
}

// The bits WinMM keeps for itself; everything else in dwFlags is the caller's.
constexpr DWORD kWinMmOwnedFlags = MHDR_DONE | MHDR_PREPARED | MHDR_INQUEUE;

// Brings our header's fields into the real one before a prepare. A header
// that WinMM still holds in a queue is left alone: WinMM reads it.
void LoadRealHeader(MIDIHDR* real, MidiHeader* ours) {
  if ((real->dwFlags & MHDR_INQUEUE) != 0) return;
  real->lpData = reinterpret_cast<LPSTR>(ours->lpData);
  real->dwBufferLength = ours->dwBufferLength;
  real->dwBytesRecorded = ours->dwBytesRecorded;
  real->dwUser = reinterpret_cast<DWORD_PTR>(ours);
  real->dwFlags = (real->dwFlags & kWinMmOwnedFlags) | (ours->dwFlags & ~kWinMmOwnedFlags);
}

void StoreFlags(MidiHeader* ours, const MIDIHDR* real) { ours->dwFlags = real->dwFlags; }

// WinMM calls this on its own thread. It hands our callback our header, with
// what WinMM recorded in the real one, and the instance the link asked for.
void CALLBACK Trampoline(::HMIDIIN, UINT wMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                        DWORD_PTR dwParam2) {
  auto* port = reinterpret_cast<InputPort*>(dwInstance);
  if (port == nullptr || port->callback == nullptr) return;
  if ((wMsg == MIM_LONGDATA || wMsg == MIM_LONGERROR) && dwParam1 != 0) {
    auto* real = reinterpret_cast<MIDIHDR*>(dwParam1);
    auto* ours = reinterpret_cast<MidiHeader*>(real->dwUser);
    if (ours == nullptr) return;
    ours->dwBytesRecorded = real->dwBytesRecorded;
    ours->dwFlags = real->dwFlags;
    dwParam1 = reinterpret_cast<DWORD_PTR>(ours);
  }
  port->callback(port->context, HandleOf(port), wMsg, port->instance, dwParam1, dwParam2);
}

std::string Utf8(const wchar_t* text) {
  const int units = static_cast<int>(wcsnlen(text, MAXPNAMELEN));
  if (units == 0) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, units, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace

WinMmServices::WinMmServices() = default;
WinMmServices::~WinMmServices() = default;

WinMmServices::RealHeader* WinMmServices::Bind(MidiHeader* header) {
  if (header->backend == nullptr) {
    headers_.push_back(std::make_unique<RealHeader>());
    header->backend = headers_.back().get();
  }
  return static_cast<RealHeader*>(header->backend);
}

std::uint32_t WinMmServices::midiInGetNumDevs() { return ::midiInGetNumDevs(); }
std::uint32_t WinMmServices::midiOutGetNumDevs() { return ::midiOutGetNumDevs(); }

std::string WinMmServices::midiInName(std::uint32_t device) {
  MIDIINCAPSW caps{};
  if (::midiInGetDevCapsW(device, &caps, sizeof caps) != MMSYSERR_NOERROR) return {};
  return Utf8(caps.szPname);
}

std::string WinMmServices::midiOutName(std::uint32_t device) {
  MIDIOUTCAPSW caps{};
  if (::midiOutGetDevCapsW(device, &caps, sizeof caps) != MMSYSERR_NOERROR) return {};
  return Utf8(caps.szPname);
}

MidiResult WinMmServices::midiInOpen(HMIDIIN* phmi, std::uint32_t device, MidiInCallback callback,
                                     void* context, std::uintptr_t dwInstance) {
  // The record must exist before the open: WinMM sends MIM_OPEN from inside it.
  auto port = std::make_unique<InputPort>();
  port->callback = callback;
  port->context = context;
  port->instance = dwInstance;
  ::HMIDIIN handle = nullptr;
  const MMRESULT result =
      ::midiInOpen(&handle, device, reinterpret_cast<DWORD_PTR>(&Trampoline),
                   reinterpret_cast<DWORD_PTR>(port.get()), CALLBACK_FUNCTION);
  if (result != MMSYSERR_NOERROR) return result;
  port->handle = handle;
  *phmi = HandleOf(port.get());
  inputs_.push_back(std::move(port));
  return result;
}

MidiResult WinMmServices::midiInPrepareHeader(HMIDIIN hmi, MidiHeader* header) {
  InputPort* port = PortOf(hmi);
  if (port == nullptr || header == nullptr) return MMSYSERR_INVALPARAM;
  MIDIHDR* real = &Bind(header)->hdr;
  LoadRealHeader(real, header);
  const MMRESULT result = ::midiInPrepareHeader(port->handle, real, sizeof(MIDIHDR));
  StoreFlags(header, real);
  if (result == MMSYSERR_NOERROR) {
    bool known = false;
    for (MIDIHDR* h : port->prepared) known = known || h == real;
    if (!known) port->prepared.push_back(real);
  }
  return result;
}

MidiResult WinMmServices::midiInAddBuffer(HMIDIIN hmi, MidiHeader* header) {
  // Also called from the callback thread (the link re-queues from there):
  // no record or header is created here.
  InputPort* port = PortOf(hmi);
  MIDIHDR* real = header == nullptr ? nullptr : RealOf(header);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  if (real == nullptr) return MIDIERR_UNPREPARED;
  const MMRESULT result = ::midiInAddBuffer(port->handle, real, sizeof(MIDIHDR));
  StoreFlags(header, real);
  return result;
}

MidiResult WinMmServices::midiInStart(HMIDIIN hmi) {
  InputPort* port = PortOf(hmi);
  return port == nullptr ? MMSYSERR_INVALHANDLE : ::midiInStart(port->handle);
}

MidiResult WinMmServices::midiInStop(HMIDIIN hmi) {
  InputPort* port = PortOf(hmi);
  return port == nullptr ? MMSYSERR_INVALHANDLE : ::midiInStop(port->handle);
}

MidiResult WinMmServices::midiInReset(HMIDIIN hmi) {
  InputPort* port = PortOf(hmi);
  return port == nullptr ? MMSYSERR_INVALHANDLE : ::midiInReset(port->handle);
}

MidiResult WinMmServices::midiInClose(HMIDIIN hmi) {
  InputPort* port = PortOf(hmi);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  // A prepared header belongs to the handle it was prepared on. The link
  // prepares the same header again at the next opening, and WinMM answers a
  // prepare of an already prepared header with success and nothing done, so
  // the header is unprepared here, while its handle still exists. After the
  // reset that precedes a close no buffer is queued; one that still is makes
  // the unprepare and the close fail, and then everything stays as it was.
  for (MIDIHDR* real : port->prepared) ::midiInUnprepareHeader(port->handle, real, sizeof(MIDIHDR));
  const MMRESULT result = ::midiInClose(port->handle);
  if (result != MMSYSERR_NOERROR) return result;
  // No callback comes after a successful close: the record can go.
  inputs_.remove_if([port](const std::unique_ptr<InputPort>& p) { return p.get() == port; });
  return result;
}

MidiResult WinMmServices::midiOutOpen(HMIDIOUT* phmo, std::uint32_t device) {
  ::HMIDIOUT handle = nullptr;
  const MMRESULT result = ::midiOutOpen(&handle, device, 0, 0, CALLBACK_NULL);
  if (result == MMSYSERR_NOERROR) *phmo = reinterpret_cast<HMIDIOUT>(handle);
  return result;
}

MidiResult WinMmServices::midiOutPrepareHeader(HMIDIOUT hmo, MidiHeader* header) {
  if (header == nullptr) return MMSYSERR_INVALPARAM;
  MIDIHDR* real = &Bind(header)->hdr;
  LoadRealHeader(real, header);
  const MMRESULT result = ::midiOutPrepareHeader(RealOut(hmo), real, sizeof(MIDIHDR));
  StoreFlags(header, real);
  return result;
}

MidiResult WinMmServices::midiOutLongMsg(HMIDIOUT hmo, MidiHeader* header) {
  MIDIHDR* real = header == nullptr ? nullptr : RealOf(header);
  if (real == nullptr) return MIDIERR_UNPREPARED;
  const MMRESULT result = ::midiOutLongMsg(RealOut(hmo), real, sizeof(MIDIHDR));
  StoreFlags(header, real);
  return result;
}

MidiResult WinMmServices::midiOutUnprepareHeader(HMIDIOUT hmo, MidiHeader* header) {
  MIDIHDR* real = header == nullptr ? nullptr : RealOf(header);
  if (real == nullptr) return MMSYSERR_NOERROR;  // never prepared: nothing to undo
  const MMRESULT result = ::midiOutUnprepareHeader(RealOut(hmo), real, sizeof(MIDIHDR));
  StoreFlags(header, real);
  return result;
}

MidiResult WinMmServices::midiOutReset(HMIDIOUT hmo) { return ::midiOutReset(RealOut(hmo)); }

MidiResult WinMmServices::midiOutClose(HMIDIOUT hmo) { return ::midiOutClose(RealOut(hmo)); }

}  // namespace torvane
