/*
 * Builds the About box without a parent, so DoModal falls back to the main window.
 */
#include "apps/dialog/about_dlg.h"

namespace torvane {

CAboutDlg::CAboutDlg() : CDialogEx(IDD) {}

CAboutDlg::~CAboutDlg() = default;

}  // namespace torvane
