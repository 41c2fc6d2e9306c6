#include "platform/winmm/winmm_services.h"

#include "base/text_encoding.h"

// After our own headers: <windows.h> turns MMSYSERR_NOERROR, MIM_DATA and
// friends into macros, which would mangle midi_services.h. From here on the
// WinMM macros are used; their values are the ones midi_services.h copies.
#include <windows.h>
#include <mmsystem.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace torvane {

struct WinMmServices::InputPort {
  // Which opening of this record is the current one; WinMM's instance value
  // names it, so that a call that comes late for an earlier one is dropped.
  std::atomic<std::uint64_t> opening{0};
  std::atomic<bool> open{false};
  std::atomic<::HMIDIIN> handle{nullptr};
  std::atomic<MidiInCallback> callback{nullptr};
  std::atomic<void*> context{nullptr};
  std::atomic<std::uintptr_t> instance{0};
  // Set once a close has begun: no buffer goes back into WinMM's queue after
  // that. `adding` counts the queueing calls under way, so that the close
  // can wait for one that got past the flag.
  std::atomic<bool> closing{false};
  std::atomic<int> adding{0};
  // Headers prepared on this opening, unprepared again at its close.
  std::vector<MIDIHDR*> prepared;
};

struct WinMmServices::RealHeader {
  MIDIHDR hdr{};
};

namespace {

using InputPort = WinMmServices::InputPort;

// Inputs open at once across the process; the link opens ten at most. A
// closed record is taken again only after every other free one, long after
// anything late for it could still arrive.
constexpr std::size_t kInputRecords = 64;
constexpr unsigned kIndexBits = 6;
static_assert((std::size_t{1} << kIndexBits) == kInputRecords);

struct InputTable {
  std::mutex mutex;  // opens and closes; never taken on the callback thread
  std::array<InputPort, kInputRecords> records;
  std::size_t next = 0;
};

InputTable& Inputs() {
  static auto* table = new InputTable();  // never freed: callbacks may come during exit
  return *table;
}

DWORD_PTR Token(std::size_t index, std::uint64_t opening) {
  return static_cast<DWORD_PTR>((opening << kIndexBits) | index);
}

// How long a close waits for a queueing call that is under way.
constexpr auto kAddWait = std::chrono::seconds(1);

// Our handles are pointers to our records (inputs) or WinMM's own handles
// (outputs, which need nothing of ours). A handle of a closed input is none.
InputPort* PortOf(HMIDIIN hmi) {
  auto* port = reinterpret_cast<InputPort*>(hmi);
  return port != nullptr && port->open.load(std::memory_order_acquire) ? port : nullptr;
}
HMIDIIN HandleOf(InputPort* port) { return reinterpret_cast<HMIDIIN>(port); }
::HMIDIOUT RealOut(HMIDIOUT hmo) { return reinterpret_cast<::HMIDIOUT>(hmo); }

MIDIHDR* RealOf(const MidiHeader* header) {
  return header->backend == nullptr
             ? nullptr
             : &static_cast<WinMmServices::RealHeader*>(header->backend)->hdr;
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
// what WinMM recorded in the real one, and the instance the link asked for;
// a call for an opening that has been closed goes nowhere.
void CALLBACK Trampoline(::HMIDIIN, UINT wMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                         DWORD_PTR dwParam2) {
  InputPort& port = Inputs().records[dwInstance & (kInputRecords - 1)];
  const std::uint64_t opening = static_cast<std::uint64_t>(dwInstance) >> kIndexBits;
  if (port.opening.load(std::memory_order_acquire) != opening ||
      !port.open.load(std::memory_order_acquire))
    return;
  const MidiInCallback callback = port.callback.load(std::memory_order_acquire);
  void* const context = port.context.load(std::memory_order_acquire);
  const std::uintptr_t instance = port.instance.load(std::memory_order_acquire);
  if (callback == nullptr || port.opening.load(std::memory_order_acquire) != opening) return;
  if ((wMsg == MIM_LONGDATA || wMsg == MIM_LONGERROR) && dwParam1 != 0) {
    auto* real = reinterpret_cast<MIDIHDR*>(dwParam1);
    auto* ours = reinterpret_cast<MidiHeader*>(real->dwUser);
    if (ours == nullptr) return;
    ours->dwBytesRecorded = real->dwBytesRecorded;
    ours->dwFlags = real->dwFlags;
    dwParam1 = reinterpret_cast<DWORD_PTR>(ours);
  }
  callback(context, HandleOf(&port), wMsg, instance, dwParam1, dwParam2);
}

// A port name from its capabilities: at most MAXPNAMELEN units, which need
// not end in a NUL.
std::string Utf8(const wchar_t* text) {
  return WideToUtf8(std::wstring_view(text, wcsnlen(text, MAXPNAMELEN)));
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

std::string WinMmServices::midiInIdentity(std::uint32_t device) {
  MIDIINCAPSW caps{};
  if (::midiInGetDevCapsW(device, &caps, sizeof caps) != MMSYSERR_NOERROR) return {};
  return Utf8(caps.szPname) + "|" + std::to_string(caps.wMid) + ":" + std::to_string(caps.wPid) +
         ":" + std::to_string(caps.vDriverVersion) + ":" + std::to_string(caps.dwSupport);
}

std::string WinMmServices::midiOutIdentity(std::uint32_t device) {
  MIDIOUTCAPSW caps{};
  if (::midiOutGetDevCapsW(device, &caps, sizeof caps) != MMSYSERR_NOERROR) return {};
  return Utf8(caps.szPname) + "|" + std::to_string(caps.wMid) + ":" + std::to_string(caps.wPid) +
         ":" + std::to_string(caps.vDriverVersion) + ":" + std::to_string(caps.wTechnology) + ":" +
         std::to_string(caps.wVoices) + ":" + std::to_string(caps.wNotes) + ":" +
         std::to_string(caps.wChannelMask) + ":" + std::to_string(caps.dwSupport);
}

MidiResult WinMmServices::midiInOpen(HMIDIIN* phmi, std::uint32_t device, MidiInCallback callback,
                                     void* context, std::uintptr_t dwInstance) {
  InputTable& table = Inputs();
  InputPort* port = nullptr;
  std::size_t index = 0;
  std::uint64_t opening = 0;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    for (std::size_t i = 0; i < kInputRecords && port == nullptr; ++i) {
      index = (table.next + i) % kInputRecords;
      if (!table.records[index].open.load(std::memory_order_acquire)) port = &table.records[index];
    }
    if (port == nullptr) return MMSYSERR_NOMEM;
    table.next = (index + 1) % kInputRecords;
    // The record is ready before the open: WinMM sends MIM_OPEN from inside it.
    port->prepared.clear();
    port->handle.store(nullptr, std::memory_order_release);
    port->callback.store(callback, std::memory_order_release);
    port->context.store(context, std::memory_order_release);
    port->instance.store(dwInstance, std::memory_order_release);
    port->closing.store(false, std::memory_order_seq_cst);
    port->adding.store(0, std::memory_order_seq_cst);
    opening = port->opening.load(std::memory_order_relaxed) + 1;
    port->opening.store(opening, std::memory_order_release);
    port->open.store(true, std::memory_order_release);
  }
  ::HMIDIIN handle = nullptr;
  const MMRESULT result = ::midiInOpen(&handle, device, reinterpret_cast<DWORD_PTR>(&Trampoline),
                                       Token(index, opening), CALLBACK_FUNCTION);
  if (result != MMSYSERR_NOERROR) {
    std::lock_guard<std::mutex> lock(table.mutex);
    port->open.store(false, std::memory_order_release);
    return result;
  }
  port->handle.store(handle, std::memory_order_release);
  *phmi = HandleOf(port);
  return result;
}

MidiResult WinMmServices::midiInPrepareHeader(HMIDIIN hmi, MidiHeader* header) {
  InputPort* port = PortOf(hmi);
  if (port == nullptr || header == nullptr) return MMSYSERR_INVALPARAM;
  MIDIHDR* real = &Bind(header)->hdr;
  LoadRealHeader(real, header);
  const MMRESULT result = ::midiInPrepareHeader(port->handle.load(), real, sizeof(MIDIHDR));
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
  port->adding.fetch_add(1, std::memory_order_seq_cst);
  if (port->closing.load(std::memory_order_seq_cst)) {
    port->adding.fetch_sub(1, std::memory_order_seq_cst);
    return MMSYSERR_INVALHANDLE;
  }
  const MMRESULT result = ::midiInAddBuffer(port->handle.load(), real, sizeof(MIDIHDR));
  StoreFlags(header, real);
  port->adding.fetch_sub(1, std::memory_order_seq_cst);
  return result;
}

MidiResult WinMmServices::midiInStart(HMIDIIN hmi) {
  InputPort* port = PortOf(hmi);
  return port == nullptr ? MMSYSERR_INVALHANDLE : ::midiInStart(port->handle.load());
}

MidiResult WinMmServices::midiInStop(HMIDIIN hmi) {
  InputPort* port = PortOf(hmi);
  return port == nullptr ? MMSYSERR_INVALHANDLE : ::midiInStop(port->handle.load());
}

MidiResult WinMmServices::midiInReset(HMIDIIN hmi) {
  InputPort* port = PortOf(hmi);
  return port == nullptr ? MMSYSERR_INVALHANDLE : ::midiInReset(port->handle.load());
}

MidiResult WinMmServices::midiInClose(HMIDIIN hmi) {
  InputPort* port = PortOf(hmi);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  const ::HMIDIIN handle = port->handle.load();
  // WinMM may deliver input that came before the caller's reset after it:
  // the callback then puts its buffer back, and a close with a buffer queued
  // fails. Wine's WinMM forgets the handle even then, while its driver keeps
  // the device open: every later open of that input fails. So nothing is
  // queued from here on, and what was queued since the reset is handed back
  // (empty) before the close.
  port->closing.store(true, std::memory_order_seq_cst);
  const auto deadline = std::chrono::steady_clock::now() + kAddWait;
  while (port->adding.load(std::memory_order_seq_cst) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  auto queued = [port] {
    for (const MIDIHDR* real : port->prepared) {
      if ((real->dwFlags & MHDR_INQUEUE) != 0) return true;
    }
    return false;
  };
  if (queued()) ::midiInReset(handle);
  if (port->adding.load(std::memory_order_seq_cst) != 0 || queued()) {
    port->closing.store(false, std::memory_order_seq_cst);
    return MIDIERR_STILLPLAYING;
  }
  // A prepared header belongs to the handle it was prepared on. The link
  // prepares the same header again at the next opening, and WinMM answers a
  // prepare of an already prepared header with success and nothing done, so
  // the header is unprepared here, while its handle still exists.
  for (MIDIHDR* real : port->prepared) ::midiInUnprepareHeader(handle, real, sizeof(MIDIHDR));
  const MMRESULT result = ::midiInClose(handle);
  if (result != MMSYSERR_NOERROR) {
    port->closing.store(false, std::memory_order_seq_cst);
    return result;
  }
  // Whatever WinMM still delivers for this opening is dropped from now on.
  std::lock_guard<std::mutex> lock(Inputs().mutex);
  port->open.store(false, std::memory_order_release);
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
