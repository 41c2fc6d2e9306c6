// Thin wrappers over the common controls the main dialog uses: each call is
// one message to the control.
#pragma once

#include "apps/dialog/framework/dialog.h"

namespace torvane {

class CListBox : public CWnd {
 public:
  int AddString(const wchar_t* text) {
    return static_cast<int>(SendMsg(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)));
  }
  void ResetContent() { SendMsg(LB_RESETCONTENT); }
  int GetCount() const { return static_cast<int>(SendMsg(LB_GETCOUNT)); }
  int SetTopIndex(int index) {
    return static_cast<int>(SendMsg(LB_SETTOPINDEX, static_cast<WPARAM>(index)));
  }
};

class CProgressCtrl : public CWnd {
 public:
  // The 16-bit range message; both ends are unsigned 16-bit values.
  void SetRange(WORD lower, WORD upper) { SendMsg(PBM_SETRANGE, 0, MAKELPARAM(lower, upper)); }
  int SetPos(int position) {
    return static_cast<int>(SendMsg(PBM_SETPOS, static_cast<WPARAM>(position)));
  }
  int GetPos() const { return static_cast<int>(SendMsg(PBM_GETPOS)); }
  // One end of the range: the low one when `low`.
  int GetRangeLimit(bool low) const {
    return static_cast<int>(SendMsg(PBM_GETRANGE, low ? TRUE : FALSE));
  }
};

class CButton : public CWnd {};

}  // namespace torvane
