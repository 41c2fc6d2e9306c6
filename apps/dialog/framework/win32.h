// The Windows headers as every Windows-only file of ours includes them.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
#include <commctrl.h>

// <windows.h> renames PostThreadMessage to PostThreadMessageW by macro. Our
// CWinThread has a member of that name, declared in a header that does not
// include <windows.h>; left defined, the macro would rename the member in
// some translation units and not in others.
#ifdef PostThreadMessage
#undef PostThreadMessage
#endif
