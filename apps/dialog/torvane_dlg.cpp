#include "apps/dialog/torvane_dlg.h"

#include <string>

#include "apps/dialog/about_dlg.h"
#include "apps/dialog/framework/hwnd_window.h"
#include "apps/dialog/framework/win_app.h"
#include "core/upgrade/status_lines.h"

namespace torvane {

namespace {
// Ours: the worker thread could not be started, so there is no run.
const wchar_t kNoWorker[] = L"ERROR:: cannot start the upgrade thread";
}  // namespace

CTorvaneDlg::CTorvaneDlg(const UpgradeSetup& setup, CWnd* pParent)
    : CDialogEx(IDD, pParent), m_setup(setup) {
  m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
}

CTorvaneDlg::~CTorvaneDlg() = default;

CDialogEx::MessageMap CTorvaneDlg::GetMessageMap() const {
  static const MessageEntry kMap[] = {
      OnMessage<&CTorvaneDlg::OnSysCommand>(WM_SYSCOMMAND),
      OnMessage<&CTorvaneDlg::OnPaint>(WM_PAINT),
      OnMessage<&CTorvaneDlg::OnQueryDragIcon>(WM_QUERYDRAGICON),
      OnMessage<&CTorvaneDlg::OnAddStatus>(WM_UPGRADE_STATUS),
      OnMessage<&CTorvaneDlg::OnSetProgressPos>(WM_UPGRADE_POS),
      OnMessage<&CTorvaneDlg::OnSetProgressRange>(WM_UPGRADE_RANGE),
      OnMessage<&CTorvaneDlg::OnEnableStart>(WM_UPGRADE_ENABLE),
      OnCommand<&CTorvaneDlg::OnStart>(IDOK, BN_CLICKED),
  };
  return kMap;
}

void CTorvaneDlg::DoDataExchange(CDataExchange* pDX) {
  CDialogEx::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_STATUS_LIST, m_list);
  DDX_Control(pDX, IDC_PROGRESS, m_progress);
  DDX_Control(pDX, IDOK, m_btnStart);
}

BOOL CTorvaneDlg::OnInitDialog() {
  CDialogEx::OnInitDialog();

  if (HMENU sys_menu = GetSystemMenu(FALSE)) {
    wchar_t about[128] = {};
    ::LoadStringW(AfxGetResourceHandle(), IDS_ABOUTBOX, about, static_cast<int>(std::size(about)));
    if (about[0] != L'\0') {
      ::AppendMenuW(sys_menu, MF_SEPARATOR, 0, nullptr);
      ::AppendMenuW(sys_menu, MF_STRING, IDM_ABOUTBOX, about);
    }
  }

  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);

  m_pUpgradeThread = nullptr;
  m_list.AddString(status::kReady.c_str());
  m_taskbar = TaskbarProgress(SystemTaskbarButton(GetSafeHwnd()));
  return TRUE;  // focus to the first tab stop: Start
}

void CTorvaneDlg::OnSysCommand(UINT nID, LPARAM lParam) {
  if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg dlg_about;
    dlg_about.DoModal();
  } else {
    CDialogEx::OnSysCommand(nID, lParam);
  }
}

void CTorvaneDlg::OnPaint() {
  if (IsIconic()) {
    CPaintDC dc(*this);
    SendMsg(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);

    const int cxIcon = ::GetSystemMetrics(SM_CXICON);
    const int cyIcon = ::GetSystemMetrics(SM_CYICON);
    RECT rect;
    GetClientRect(&rect);
    const int x = (rect.right - rect.left - cxIcon + 1) / 2;
    const int y = (rect.bottom - rect.top - cyIcon + 1) / 2;
    dc.DrawIcon(x, y, m_hIcon);
  } else {
    CDialogEx::OnPaint();
  }
}

HCURSOR CTorvaneDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

LRESULT CTorvaneDlg::OnAddStatus(WPARAM, LPARAM lParam) {
  // The text is ours from here on, whatever happens below.
  const std::unique_ptr<StatusText> text = TakeStatusText(lParam);
  if (text) m_list.AddString(text->c_str());
  m_list.SetTopIndex(m_list.GetCount() - 1);
  m_list.InvalidateRect(nullptr, TRUE);
  return 0;
}

LRESULT CTorvaneDlg::OnSetProgressRange(WPARAM wParam, LPARAM lParam) {
  m_progress.SetRange(LOWORD(wParam), LOWORD(lParam));
  FollowProgressOnTaskbar();
  return 0;
}

LRESULT CTorvaneDlg::OnSetProgressPos(WPARAM wParam, LPARAM) {
  m_progress.SetPos(static_cast<int>(wParam));
  FollowProgressOnTaskbar();
  return 0;
}

void CTorvaneDlg::FollowProgressOnTaskbar() {
  // Read back from the bar: it keeps a position within its range.
  m_taskbar.Follow(static_cast<std::uint32_t>(m_progress.GetRangeLimit(true)),
                   static_cast<std::uint32_t>(m_progress.GetRangeLimit(false)),
                   static_cast<std::uint32_t>(m_progress.GetPos()));
}

LRESULT CTorvaneDlg::OnEnableStart(WPARAM wParam, LPARAM) {
  m_btnStart.EnableWindow(wParam != 0);
  // A run's end. A later run that has already begun (two presses queued)
  // shows its own progress instead.
  if (wParam != 0 && m_pUpgradeThread != nullptr) {
    const RunOutcome outcome = m_pUpgradeThread->last_outcome();
    if (outcome == RunOutcome::kComplete || outcome == RunOutcome::kFailed)
      m_taskbar.RunEnded(outcome == RunOutcome::kComplete);
  }
  return 0;
}

void CTorvaneDlg::OnStart() {
  m_list.ResetContent();
  m_list.AddString(status::kReady.c_str());
  m_progress.SetPos(0);
  m_taskbar.Clear();

  if (m_pUpgradeThread == nullptr) {
    m_pUpgradeThread = AfxBeginThread<CRunUpgrade>(AfxGetMainWnd(), m_setup);
    if (m_pUpgradeThread == nullptr) {
      // Nothing to post to; Start stays enabled and a later press tries again.
      m_list.AddString(kNoWorker);
      return;
    }
  }

  // Gives a new worker time to reach its message loop. Our thread queues
  // messages from the moment it is created, so nothing depends on it; the
  // pause stays because it is part of how Start behaves.
  ::Sleep(100);
  m_pUpgradeThread->PostThreadMessage(WM_START_UPGRADE, 0, 0);
}

}  // namespace torvane
