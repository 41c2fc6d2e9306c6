// Drives the real dialog of the tool from outside, as a user would: starts
// the program, finds its dialog, presses buttons with BM_CLICK, waits for the
// Start button to come back, and reads what the dialog shows (every status
// line, the progress range and position). Runs under Wine on a headless X
// server, so it waits on what it can see, with upper bounds, and never on
// timing alone.
//
//   dialog_driver SCENARIO --program EXE [--program-args ARGS]
//                 [--payload-name NAME --payload-bytes N] [--accepted-blocks K]
//                 [--screenshot FILE.bmp] [--dpi D]
//
// Scenarios: complete, refused-block, no-answer, twice, exit-during-run,
// no-midi, dialog, bad-signature, layout. refused-block and no-answer end
// after K accepted blocks (default 3): the device refused the next one four
// times, or stopped answering. bad-signature: a signed tool changed after
// signing ends its run at once with one line. layout: the dialog at D dots
// per inch (Wine's LogPixels), every control inside the client area and
// none over another.
#include <windows.h>
#include <commctrl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The dialog's controls, as its resources number them.
constexpr int kStart = IDOK;
constexpr int kExit = IDCANCEL;
constexpr int kProgress = 1000;
constexpr int kStatusList = 1001;
constexpr UINT kAboutCommand = 0x0010;

struct Options {
  std::wstring scenario;
  std::wstring program;
  std::wstring program_args;
  std::wstring payloadName;
  unsigned long payload_bytes = 0;
  int accepted_blocks = 3;
  std::wstring screenshot;
  unsigned dpi = 0;
};

struct Seen {
  std::vector<std::wstring> lines;
  int range_low = 0;
  int range_high = 0;
  int position = 0;
  bool start_enabled = false;
};

int g_failures = 0;

void Fail(const std::string& what) {
  std::printf("FAIL: %s\n", what.c_str());
  ++g_failures;
}

std::string Narrow(const std::wstring& text) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), bytes,
                      nullptr, nullptr);
  return out;
}

template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit,
             std::chrono::milliseconds poll = 2ms) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

class Program {
 public:
  Program(const std::wstring& path, const std::wstring& args) {
    std::wstring command_line = L"\"" + path + L"\" " + args;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info_)) {
      std::printf("cannot start %s (error %lu)\n", Narrow(path).c_str(), GetLastError());
      return;
    }
    started_ = true;
  }
  ~Program() {
    if (!started_) return;
    if (Running()) TerminateProcess(info_.hProcess, 99);
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
  }
  bool started() const { return started_; }
  bool Running() const { return WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }
  std::optional<DWORD> WaitForExit(std::chrono::milliseconds limit) const {
    if (WaitForSingleObject(info_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return code;
  }
  // A top-level window of this process with the given title.
  HWND FindWindowTitled(const wchar_t* title) const {
    struct Search {
      DWORD pid;
      const wchar_t* title;
      HWND found;
    } search{info_.dwProcessId, title, nullptr};
    EnumWindows(
        [](HWND hwnd, LPARAM lParam) -> BOOL {
          auto* s = reinterpret_cast<Search*>(lParam);
          DWORD pid = 0;
          GetWindowThreadProcessId(hwnd, &pid);
          wchar_t text[128] = {};
          GetWindowTextW(hwnd, text, 128);
          if (pid == s->pid && IsWindowVisible(hwnd) && wcscmp(text, s->title) == 0) {
            s->found = hwnd;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

 private:
  PROCESS_INFORMATION info_{};
  bool started_ = false;
};

class Dialog {
 public:
  explicit Dialog(HWND hwnd)
      : hwnd_(hwnd),
        start_(GetDlgItem(hwnd, kStart)),
        exit_(GetDlgItem(hwnd, kExit)),
        progress_(GetDlgItem(hwnd, kProgress)),
        list_(GetDlgItem(hwnd, kStatusList)) {}

  bool complete() const { return start_ && exit_ && progress_ && list_; }
  HWND hwnd() const { return hwnd_; }

  // Posted, as a click is: the dialog takes it from its queue in order with
  // everything else.
  void ClickStart() const { PostMessageW(start_, BM_CLICK, 0, 0); }
  void ClickExit() const { PostMessageW(exit_, BM_CLICK, 0, 0); }
  bool StartEnabled() const { return IsWindowEnabled(start_) != FALSE; }

  Seen Read() const {
    Seen seen;
    const LRESULT count = SendMessageW(list_, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
      const LRESULT length = SendMessageW(list_, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
      std::wstring line(static_cast<std::size_t>(length > 0 ? length : 0) + 1, L'\0');
      const LRESULT got = SendMessageW(list_, LB_GETTEXT, static_cast<WPARAM>(i),
                                       reinterpret_cast<LPARAM>(line.data()));
      line.resize(static_cast<std::size_t>(got > 0 ? got : 0));
      seen.lines.push_back(line);
    }
    // Asked one end at a time: the range structure would not cross into
    // another process.
    seen.range_low = static_cast<int>(SendMessageW(progress_, PBM_GETRANGE, TRUE, 0));
    seen.range_high = static_cast<int>(SendMessageW(progress_, PBM_GETRANGE, FALSE, 0));
    seen.position = static_cast<int>(SendMessageW(progress_, PBM_GETPOS, 0, 0));
    seen.start_enabled = StartEnabled();
    return seen;
  }

  // A run is over when Start, disabled by the worker, is enabled again and
  // stays so for a moment (two runs back to back enable and disable it in
  // between).
  bool WaitForRunsToEnd(std::chrono::milliseconds limit) const {
    if (!WaitFor([&] { return !StartEnabled(); }, 20s)) {
      Fail("Start was never disabled: no run began");
      return false;
    }
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (!WaitFor(
              [&] { return StartEnabled(); },
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
        Fail("Start was not enabled again in time");
        return false;
      }
      if (!WaitFor([&] { return !StartEnabled(); }, 700ms)) return true;
    }
  }

 private:
  HWND hwnd_, start_, exit_, progress_, list_;
};

// Writes what the screen shows of `hwnd` as a 24-bit BMP.
bool SaveScreenshot(HWND hwnd, const std::wstring& file) {
  RECT rect{};
  GetWindowRect(hwnd, &rect);
  const int width = rect.right - rect.left, height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
  SelectObject(memory, old);

  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;  // bottom-up, as BMP files store it
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
  std::vector<unsigned char> pixels(stride * static_cast<DWORD>(height));
  GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(),
            reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);

  BITMAPFILEHEADER file_header{};
  file_header.bfType = 0x4D42;
  file_header.bfOffBits = sizeof file_header + sizeof header;
  file_header.bfSize = file_header.bfOffBits + static_cast<DWORD>(pixels.size());
  std::ofstream out(std::filesystem::path(file), std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file_header), sizeof file_header);
  out.write(reinterpret_cast<const char*>(&header), sizeof header);
  out.write(reinterpret_cast<const char*>(pixels.data()),
            static_cast<std::streamsize>(pixels.size()));
  return out.good();
}

void Expect(const Seen& seen, const std::vector<std::wstring>& lines, int range_high,
            int position) {
  std::printf("dialog shows %zu line(s):\n", seen.lines.size());
  for (const auto& line : seen.lines) std::printf("  | %s\n", Narrow(line).c_str());
  std::printf("progress: range %d..%d, position %d; Start %s\n", seen.range_low, seen.range_high,
              seen.position, seen.start_enabled ? "enabled" : "disabled");
  if (seen.lines != lines) {
    std::printf("expected %zu line(s):\n", lines.size());
    for (const auto& line : lines) std::printf("  | %s\n", Narrow(line).c_str());
    Fail("status lines differ");
  }
  if (seen.range_low != 0 || seen.range_high != range_high)
    Fail("progress range is not 0.." + std::to_string(range_high));
  if (seen.position != position) Fail("progress position is not " + std::to_string(position));
  if (!seen.start_enabled) Fail("Start is not enabled at the end");
}

// The dialog as laid out at `dpi`: scaled for it (its window says so, and
// its size is that of its dialog units at that scaling), every control
// within the client area and no two overlapping.
void CheckLayout(HWND hwnd, unsigned dpi) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  const auto get_dpi = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (get_dpi == nullptr) {
    Fail("GetDpiForWindow is missing");
    return;
  }
  // Wine lays out even a program without DPI awareness at the screen's dpi:
  // the manifest's declaration is checked in the file (check_manifest.cmake).
  const UINT window_dpi = get_dpi(hwnd);
  std::printf("dialog at %u dpi\n", window_dpi);
  if (window_dpi != dpi)
    Fail("the dialog runs at " + std::to_string(window_dpi) + " dpi, not " + std::to_string(dpi) +
         " (not DPI aware?)");
  RECT client{};
  GetClientRect(hwnd, &client);
  // 321 dialog units across: 1.25 to 1.875 pixels each at 96 dpi for the
  // dialog fonts of every Windows and Wine (their average character width
  // is 5 to 7.5 pixels at 8 points); an unscaled dialog falls far below.
  const long width_at_96 = client.right * 96 / static_cast<long>(dpi);
  std::printf("client area %ldx%ld (%ld wide at 96 dpi)\n", client.right, client.bottom,
              width_at_96);
  if (width_at_96 < 321 * 5 / 4 || width_at_96 > 321 * 15 / 8)
    Fail("the client area is " + std::to_string(client.right) + " pixels wide at " +
         std::to_string(dpi) + " dpi");
  struct Control {
    const char* name;
    int id;
    RECT rect;
  };
  std::vector<Control> controls{{"Start", kStart, {}},
                                {"Exit", kExit, {}},
                                {"progress bar", kProgress, {}},
                                {"status list", kStatusList, {}}};
  for (Control& c : controls) {
    GetWindowRect(GetDlgItem(hwnd, c.id), &c.rect);
    MapWindowPoints(nullptr, hwnd, reinterpret_cast<POINT*>(&c.rect), 2);
    std::printf("  %s: %ld,%ld-%ld,%ld\n", c.name, c.rect.left, c.rect.top, c.rect.right,
                c.rect.bottom);
    if (c.rect.left < 0 || c.rect.top < 0 || c.rect.right > client.right ||
        c.rect.bottom > client.bottom || c.rect.right <= c.rect.left || c.rect.bottom <= c.rect.top)
      Fail(std::string(c.name) + " is not within the client area");
  }
  for (std::size_t i = 0; i < controls.size(); ++i) {
    for (std::size_t j = i + 1; j < controls.size(); ++j) {
      RECT overlap{};
      if (IntersectRect(&overlap, &controls[i].rect, &controls[j].rect))
        Fail(std::string(controls[i].name) + " overlaps " + controls[j].name);
    }
  }
}

// The lines of one run that reaches the transfer, after "Ready...".
std::vector<std::wstring> TransferLines(const Options& o, const std::wstring& last) {
  return {L"Finding MIDI device...",
          L"Device Firmware Upgrade...",
          o.payloadName,
          L"Loading firmware data " + std::to_wstring(o.payload_bytes) + L" Bytes",
          L"Sending data...",
          last};
}

int Run(const Options& o) {
  // The packed payload: a high-bits byte ahead of every 7 bytes; blocks of 32.
  const int packed = static_cast<int>(o.payload_bytes + (o.payload_bytes + 6) / 7);

  Program program(o.program, o.program_args);
  if (!program.started()) return 1;
  HWND hwnd = nullptr;
  if (!WaitFor([&] { return (hwnd = program.FindWindowTitled(L"Torvane")) != nullptr; }, 60s,
               20ms)) {
    Fail("the dialog did not appear");
    return 1;
  }
  const Dialog dialog(hwnd);
  if (!dialog.complete()) {
    Fail("the dialog lacks Start, Exit, the progress bar or the status list");
    return 1;
  }
  const Seen opened = dialog.Read();
  if (opened.lines != std::vector<std::wstring>{L"Ready..."} || !opened.start_enabled ||
      opened.position != 0)
    Fail(
        "a fresh dialog shows more than \"Ready...\", or Start is disabled, or the bar is not at "
        "0");

  std::vector<std::wstring> expected{L"Ready..."};
  if (o.scenario == L"complete" || o.scenario == L"refused-block" || o.scenario == L"no-answer" ||
      o.scenario == L"no-midi") {
    dialog.ClickStart();
    if (!dialog.WaitForRunsToEnd(120s)) return 1;
    if (o.scenario == L"complete") {
      for (auto& line : TransferLines(o, L"Complete!!!")) expected.push_back(line);
      Expect(dialog.Read(), expected, packed, packed);
    } else if (o.scenario == L"refused-block") {
      // The device refuses block number blocks - K four times (by default
      // the fourth block sent): K blocks of 32 bytes were accepted.
      for (auto& line : TransferLines(o, L"ERROR!!!")) expected.push_back(line);
      Expect(dialog.Read(), expected, packed, o.accepted_blocks * 32);
    } else if (o.scenario == L"no-answer") {
      // The device answered K blocks and then nothing: the run gives up
      // once a block's answer limit has run out.
      for (auto& line : TransferLines(o, L"ERROR:: no answer from MIDI Device!!!"))
        expected.push_back(line);
      Expect(dialog.Read(), expected, packed, o.accepted_blocks * 32);
    } else {
      expected.push_back(L"Finding MIDI device...");
      expected.push_back(L"Can not found any MIDI devices, please plug device and restart program");
      // The bar keeps the control's own range: nothing set it.
      Expect(dialog.Read(), expected, 100, 0);
    }
  } else if (o.scenario == L"bad-signature") {
    // Nothing is looked for: the run ends before discovery.
    dialog.ClickStart();
    if (!dialog.WaitForRunsToEnd(60s)) return 1;
    expected.push_back(L"ERROR:: the firmware does not match the tool's signature");
    Expect(dialog.Read(), expected, 100, 0);
  } else if (o.scenario == L"layout") {
    CheckLayout(hwnd, o.dpi);
    // Nothing else happens in this scenario: the screenshot must wait for
    // the dialog to have drawn itself whole.
    if (!WaitFor([&] { return !dialog.Read().lines.empty(); }, 10s))
      Fail("the status list stayed empty");
    RedrawWindow(hwnd, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    std::this_thread::sleep_for(1s);
  } else if (o.scenario == L"twice") {
    // Both presses are in the dialog's queue before the first run can
    // disable Start: the second empties the list at once, and its run
    // follows the first in full.
    dialog.ClickStart();
    dialog.ClickStart();
    if (!dialog.WaitForRunsToEnd(180s)) return 1;
    for (int run = 0; run < 2; ++run)
      for (auto& line : TransferLines(o, L"Complete!!!")) expected.push_back(line);
    Expect(dialog.Read(), expected, packed, packed);
  } else if (o.scenario == L"exit-during-run") {
    dialog.ClickStart();
    if (!WaitFor([&] { return !dialog.StartEnabled(); }, 20s)) Fail("no run began");
    if (!WaitFor([&] { return dialog.Read().lines.size() >= 6; }, 60s))
      Fail("the run did not reach the transfer");
    const Seen before = dialog.Read();
    if (before.start_enabled) {
      for (const auto& line : before.lines) std::printf("  | %s\n", Narrow(line).c_str());
      Fail("the run was over before Exit was pressed");
    }
    dialog.ClickExit();
    const auto code = program.WaitForExit(15s);
    if (!code) {
      Fail("the process did not end after Exit during a run");
    } else {
      std::printf("process ended with exit code %lu, %zu line(s) shown before Exit\n", *code,
                  before.lines.size());
      if (*code != 0) Fail("exit code is not 0");
    }
    return g_failures == 0 ? 0 : 1;
  } else if (o.scenario == L"dialog") {
    // Any system command from 0x0010 to 0x001F opens the About box, modal
    // over the main dialog.
    PostMessageW(hwnd, WM_SYSCOMMAND, kAboutCommand | 0x000F, 0);
    HWND about = nullptr;
    if (!WaitFor([&] { return (about = program.FindWindowTitled(L"About Torvane")) != nullptr; },
                 10s, 10ms)) {
      Fail("the About box did not open");
    } else {
      if (IsWindowEnabled(hwnd))
        Fail("the main dialog is not disabled while the About box is open");
      PostMessageW(GetDlgItem(about, IDOK), BM_CLICK, 0, 0);
      if (!WaitFor([&] { return !IsWindow(about); }, 10s)) Fail("OK did not close the About box");
      if (!WaitFor([&] { return IsWindowEnabled(hwnd) != FALSE; }, 5s))
        Fail("the main dialog stayed disabled");
    }

    // The worker's messages, as the worker posts them (numbers only: a
    // status text cannot come from another process). The range keeps the
    // low 16 bits of each end; any non-zero wParam enables Start, also one
    // whose low 32 bits are 0.
    constexpr UINT kRange = WM_USER + 1002, kPos = WM_USER + 1003, kEnable = WM_USER + 1004;
    PostMessageW(hwnd, kRange, 0x10000, 0x10000 + 500);
    PostMessageW(hwnd, kPos, 250, 0);
    PostMessageW(hwnd, kEnable, 0, 0);
    if (!WaitFor([&] { return !dialog.StartEnabled(); }, 5s))
      Fail("WM_UPGRADE_ENABLE 0 did not disable Start");
    const Seen posted = dialog.Read();
    if (posted.range_low != 0 || posted.range_high != 500)
      Fail("range " + std::to_string(posted.range_low) + ".." + std::to_string(posted.range_high) +
           " instead of 0..500");
    if (posted.position != 250)
      Fail("position " + std::to_string(posted.position) + " instead of 250");
    PostMessageW(hwnd, kEnable, static_cast<WPARAM>(std::uint64_t{1} << 32), 0);
    if (!WaitFor([&] { return dialog.StartEnabled(); }, 5s))
      Fail("a wParam of 1 << 32 did not enable Start");

    // Enter presses Start, the default button (the program has no MIDI
    // ports, so the run ends at once); Escape closes the dialog.
    SetForegroundWindow(hwnd);
    PostMessageW(GetDlgItem(hwnd, kStart), WM_KEYDOWN, VK_RETURN, 0);
    if (!dialog.WaitForRunsToEnd(60s)) return 1;
    expected.push_back(L"Finding MIDI device...");
    expected.push_back(L"Can not found any MIDI devices, please plug device and restart program");
    Expect(dialog.Read(), expected, 500, 0);
    PostMessageW(GetDlgItem(hwnd, kStart), WM_KEYDOWN, VK_ESCAPE, 0);
    const auto code = program.WaitForExit(15s);
    if (!code)
      Fail("Escape did not end the process");
    else if (*code != 0)
      Fail("exit code " + std::to_string(*code));
    return g_failures == 0 ? 0 : 1;
  } else {
    std::printf("unknown scenario\n");
    return 2;
  }

  if (!o.screenshot.empty()) {
    if (SaveScreenshot(hwnd, o.screenshot))
      std::printf("screenshot: %s\n", Narrow(o.screenshot).c_str());
    else
      Fail("could not save the screenshot");
  }

  // Exit ends the dialog and with it the process.
  dialog.ClickExit();
  const auto code = program.WaitForExit(15s);
  if (!code)
    Fail("the process did not end after Exit");
  else if (*code != 0)
    Fail("exit code " + std::to_string(*code));
  return g_failures == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Options o;
  if (argc < 2) {
    std::printf(
        "usage: dialog_driver SCENARIO --program EXE [--program-args ARGS] [--payload-name NAME "
        "--payload-bytes N] [--accepted-blocks K] [--screenshot FILE] [--dpi D]\n");
    return 2;
  }
  o.scenario = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::wstring option = argv[i], value = argv[i + 1];
    if (option == L"--program")
      o.program = value;
    else if (option == L"--program-args")
      o.program_args = value;
    else if (option == L"--payload-name")
      o.payloadName = value;
    else if (option == L"--payload-bytes")
      o.payload_bytes = std::wcstoul(value.c_str(), nullptr, 10);
    else if (option == L"--accepted-blocks")
      o.accepted_blocks = static_cast<int>(std::wcstol(value.c_str(), nullptr, 10));
    else if (option == L"--screenshot")
      o.screenshot = value;
    else if (option == L"--dpi")
      o.dpi = static_cast<unsigned>(std::wcstoul(value.c_str(), nullptr, 10));
    else {
      std::printf("unknown option %s\n", Narrow(option).c_str());
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // Sees other windows in their own pixels, not scaled for an unaware
  // caller.
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  if (const auto set_context = reinterpret_cast<SetContextFn>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext"))))
    set_context(reinterpret_cast<HANDLE>(-4));  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  else
    SetProcessDPIAware();
  const int result = Run(o);
  std::printf("%s: %s\n", Narrow(o.scenario).c_str(), result == 0 ? "passed" : "FAILED");
  return result;
}
