// A modal dialog over the Win32 dialog manager, in the shape the dialogs of
// this tool are written in: a template from the resources, virtual
// OnInitDialog / DoDataExchange / OnOK / OnCancel, and a small table that
// routes the dialog's own messages to its handlers.
#pragma once

#include "apps/dialog/framework/win32.h"

#include <cstddef>
#include <span>
#include <tuple>
#include <type_traits>

namespace torvane {

// A window handle and the few calls on it that the dialogs make.
class CWnd {
 public:
  CWnd() = default;
  explicit CWnd(HWND hwnd) : m_hWnd(hwnd) {}
  virtual ~CWnd() = default;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  HWND GetSafeHwnd() const { return m_hWnd; }
  LRESULT SendMsg(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
  }
  BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
  BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
  void GetClientRect(RECT* rect) const { ::GetClientRect(m_hWnd, rect); }
  BOOL InvalidateRect(const RECT* rect, BOOL erase = TRUE) {
    return ::InvalidateRect(m_hWnd, rect, erase);
  }
  HMENU GetSystemMenu(BOOL revert) const { return ::GetSystemMenu(m_hWnd, revert); }
  HICON SetIcon(HICON icon, BOOL big) {
    return reinterpret_cast<HICON>(
        SendMsg(WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
  }

  HWND m_hWnd = nullptr;
};

class CDialogEx;

// What DoDataExchange gets: the dialog, and the direction of the exchange.
class CDataExchange {
 public:
  CDataExchange(CDialogEx& dialog, BOOL save) : m_pDlgWnd(&dialog), m_bSaveAndValidate(save) {}
  CDialogEx* m_pDlgWnd;
  BOOL m_bSaveAndValidate;
};

// Binds a control member to the dialog's control `id`. Our wrappers only
// send messages, so binding is taking the handle; nothing is subclassed.
void DDX_Control(CDataExchange* pDX, int id, CWnd& control);

// A painting device context for the length of one WM_PAINT.
class CPaintDC {
 public:
  explicit CPaintDC(CWnd& window) : m_hWnd(window.m_hWnd) { m_hDC = ::BeginPaint(m_hWnd, &m_ps); }
  ~CPaintDC() { ::EndPaint(m_hWnd, &m_ps); }
  CPaintDC(const CPaintDC&) = delete;
  CPaintDC& operator=(const CPaintDC&) = delete;
  HDC GetSafeHdc() const { return m_hDC; }
  BOOL DrawIcon(int x, int y, HICON icon) { return ::DrawIcon(m_hDC, x, y, icon); }

 private:
  HWND m_hWnd;
  PAINTSTRUCT m_ps{};
  HDC m_hDC = nullptr;
};

class CDialogEx : public CWnd {
 public:
  // `parent` null: the dialog is owned by the application's main window,
  // unless it is that window itself.
  explicit CDialogEx(UINT nIDTemplate, CWnd* pParent = nullptr);
  ~CDialogEx() override;

  // Runs the dialog modally; returns what EndDialog was given, or -1 when
  // the dialog could not be created.
  INT_PTR DoModal();
  void EndDialog(int result);
  // Runs DoDataExchange; `save` FALSE: controls are bound and filled.
  BOOL UpdateData(BOOL save = TRUE);

 protected:
  // One row of a dialog's message table. For WM_COMMAND the row matches a
  // control id and notification code; for anything else the message alone.
  struct MessageEntry {
    UINT message;
    UINT id;
    UINT code;
    LRESULT (*handler)(CDialogEx& dialog, WPARAM wParam, LPARAM lParam);
  };
  using MessageMap = std::span<const MessageEntry>;

  // Rows for a handler of the deriving dialog. The handler shapes we use:
  // void(), R() (the result is the message's result), and
  // R(WPARAM-like, LPARAM) / void(WPARAM-like, LPARAM).
  template <auto Handler>
  static constexpr MessageEntry OnMessage(UINT message) {
    return {message, 0, 0, &Call<Handler>};
  }
  template <auto Handler>
  static constexpr MessageEntry OnCommand(UINT id, UINT code) {
    return {WM_COMMAND, id, code, &Call<Handler>};
  }

  // The deriving dialog's table; looked at before the base's own handling
  // (OnOK for IDOK, OnCancel for IDCANCEL).
  virtual MessageMap GetMessageMap() const { return {}; }

  virtual BOOL OnInitDialog();
  virtual void DoDataExchange(CDataExchange* pDX);
  virtual void OnOK();
  virtual void OnCancel();

  // The dialog manager's own handling of the message being handled: the
  // handler calls it and the message goes on to DefDlgProc when the handler
  // returns.
  LRESULT Default();
  void OnSysCommand(UINT nID, LPARAM lParam);
  void OnPaint();

 private:
  template <class>
  struct HandlerTraits;
  template <class D, class R, class... A>
  struct HandlerTraits<R (D::*)(A...)> {
    using Dialog = D;
    using Result = R;
    using Args = std::tuple<A...>;
    static constexpr std::size_t kArity = sizeof...(A);
  };

  template <auto Handler>
  static LRESULT Call(CDialogEx& dialog, WPARAM wParam, LPARAM lParam) {
    using Traits = HandlerTraits<decltype(Handler)>;
    auto& self = static_cast<typename Traits::Dialog&>(dialog);
    auto invoke = [&] {
      if constexpr (Traits::kArity == 0) {
        (void)wParam;
        (void)lParam;
        return (self.*Handler)();
      } else {
        // The message's parameters as the handler declares them, as the
        // framework's handlers receive them (OnSysCommand takes a UINT).
        using First = std::tuple_element_t<0, typename Traits::Args>;
        using Second = std::tuple_element_t<1, typename Traits::Args>;
        return (self.*Handler)(static_cast<First>(wParam), static_cast<Second>(lParam));
      }
    };
    using R = typename Traits::Result;
    if constexpr (std::is_void_v<R>) {
      invoke();
      return 0;
    } else if constexpr (std::is_pointer_v<R>) {
      return reinterpret_cast<LRESULT>(invoke());
    } else {
      return static_cast<LRESULT>(invoke());
    }
  }

  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Dispatch(UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Answer(UINT message, LRESULT result);

  UINT m_nIDTemplate;
  CWnd* m_pParentWnd;
  bool m_defaultAsked = false;
};

}  // namespace torvane
