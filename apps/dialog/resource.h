// Resource and command identifiers of the tool; included by the resource
// script too, so macros only.
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_MAIN_DIALOG 102
#define IDR_MAINFRAME 128
#define IDM_ABOUTBOX 0x0010
#define IDC_PROGRESS 1000
#define IDC_STATUS_LIST 1001

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
