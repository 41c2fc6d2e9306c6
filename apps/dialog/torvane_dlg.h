// The main dialog: a progress bar, the status list, Start and Exit. It does
// no upgrade work itself: Start hands a run to the worker thread, and the
// dialog shows what the worker posts back.
#pragma once

#include "apps/dialog/framework/controls.h"
#include "apps/dialog/framework/dialog.h"
#include "apps/dialog/framework/taskbar_progress.h"
#include "apps/dialog/resource.h"
#include "apps/dialog/worker/run_upgrade.h"

namespace torvane {

class CTorvaneDlg : public CDialogEx {
 public:
  // `setup`: what the worker will run on; kept for the first press of Start.
  explicit CTorvaneDlg(const UpgradeSetup& setup, CWnd* pParent = nullptr);
  ~CTorvaneDlg() override;

  enum { IDD = IDD_MAIN_DIALOG };

 protected:
  MessageMap GetMessageMap() const override;
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;

  void OnSysCommand(UINT nID, LPARAM lParam);
  void OnPaint();
  HCURSOR OnQueryDragIcon();
  LRESULT OnAddStatus(WPARAM wParam, LPARAM lParam);
  LRESULT OnSetProgressPos(WPARAM wParam, LPARAM lParam);
  LRESULT OnSetProgressRange(WPARAM wParam, LPARAM lParam);
  LRESULT OnEnableStart(WPARAM wParam, LPARAM lParam);
  void OnStart();

  HICON m_hIcon;
  CListBox m_list;
  CProgressCtrl m_progress;
  CButton m_btnStart;
  // Not owned: the worker lives as long as the process, once created.
  CRunUpgrade* m_pUpgradeThread = nullptr;

 private:
  // The taskbar button shows what the bar shows.
  void FollowProgressOnTaskbar();

  UpgradeSetup m_setup;
  TaskbarProgress m_taskbar;
};

}  // namespace torvane
