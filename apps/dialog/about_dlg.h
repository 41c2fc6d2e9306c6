#pragma once

#include "apps/dialog/framework/dialog.h"
#include "apps/dialog/resource.h"

namespace torvane {

// The About box: its template, and the framework's OK.
class CAboutDlg : public CDialogEx {
 public:
  CAboutDlg();
  ~CAboutDlg() override;

  enum { IDD = IDD_ABOUTBOX };
};

}  // namespace torvane
