#include "apps/dialog/framework/dialog.h"

#include "apps/dialog/framework/win_app.h"

namespace torvane {

void DDX_Control(CDataExchange* pDX, int id, CWnd& control) {
  control.m_hWnd = ::GetDlgItem(pDX->m_pDlgWnd->m_hWnd, id);
}

CDialogEx::CDialogEx(UINT nIDTemplate, CWnd* pParent)
    : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParent) {}

CDialogEx::~CDialogEx() = default;

INT_PTR CDialogEx::DoModal() {
  HWND owner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
  if (owner == nullptr) {
    // Like the framework: a dialog without a parent is modal over the main
    // window, so that an About box opened from the main dialog disables it.
    CWnd* main = AfxGetMainWnd();
    if (main != nullptr && main != this) owner = main->m_hWnd;
  }
  return ::DialogBoxParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(m_nIDTemplate), owner,
                           &CDialogEx::DialogProc, reinterpret_cast<LPARAM>(this));
}

void CDialogEx::EndDialog(int result) { ::EndDialog(m_hWnd, result); }

BOOL CDialogEx::UpdateData(BOOL save) {
  CDataExchange exchange(*this, save);
  DoDataExchange(&exchange);
  return TRUE;
}

BOOL CDialogEx::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CDialogEx::DoDataExchange(CDataExchange*) {}

void CDialogEx::OnOK() {
  if (UpdateData(TRUE)) EndDialog(IDOK);
}

void CDialogEx::OnCancel() { EndDialog(IDCANCEL); }

LRESULT CDialogEx::Default() {
  m_defaultAsked = true;
  return 0;
}

void CDialogEx::OnSysCommand(UINT, LPARAM) { Default(); }

void CDialogEx::OnPaint() { Default(); }

INT_PTR CALLBACK CDialogEx::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<CDialogEx*>(lParam);
    ::SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    dialog->m_hWnd = hwnd;
    return dialog->OnInitDialog();
  }
  // Messages before WM_INITDIALOG (WM_SETFONT, ...) find no object yet and
  // get the dialog manager's handling.
  auto* dialog = reinterpret_cast<CDialogEx*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
  if (dialog == nullptr) return FALSE;
  const INT_PTR handled = dialog->Dispatch(message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(hwnd, DWLP_USER, 0);
    dialog->m_hWnd = nullptr;
  }
  return handled;
}

INT_PTR CDialogEx::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
  for (const MessageEntry& entry : GetMessageMap()) {
    if (entry.message != message) continue;
    if (message == WM_COMMAND && (LOWORD(wParam) != entry.id || HIWORD(wParam) != entry.code))
      continue;
    // Handlers can run a nested modal loop (the About box) and so nest
    // Dispatch calls; each keeps its own "default asked" answer.
    const bool outer = m_defaultAsked;
    m_defaultAsked = false;
    const LRESULT result = entry.handler(*this, wParam, lParam);
    const bool wants_default = m_defaultAsked;
    m_defaultAsked = outer;
    return wants_default ? FALSE : Answer(message, result);
  }
  if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
    if (LOWORD(wParam) == IDOK) {
      OnOK();
      return TRUE;
    }
    if (LOWORD(wParam) == IDCANCEL) {
      OnCancel();
      return TRUE;
    }
  }
  return FALSE;
}

INT_PTR CDialogEx::Answer(UINT message, LRESULT result) {
  switch (message) {
    // These return their result straight from the dialog procedure.
    case WM_QUERYDRAGICON:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
      return static_cast<INT_PTR>(result);
    default:
      // Everything else: TRUE for "handled", the result in DWLP_MSGRESULT.
      ::SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, result);
      return TRUE;
  }
}

}  // namespace torvane
