// A program's arguments as our tools take them: UTF-8 on every platform.
// Windows hands narrow programs their arguments in the ANSI code page, which
// cannot hold every file name, so there the wide command line is split
// instead, by the system's own rules.
#pragma once

#include <string>
#include <vector>

namespace torvane {

// The arguments without the program name, as UTF-8.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

#if defined(_WIN32)
// The arguments of a whole command line, the program name first (as
// GetCommandLineW gives it), split by CommandLineToArgvW; the program name
// is left out.
std::vector<std::wstring> SplitCommandLine(const wchar_t* line);
// The arguments only, as wWinMain receives them: the same rules as for the
// arguments behind a program name.
std::vector<std::wstring> SplitArguments(const wchar_t* arguments);
#endif

}  // namespace torvane
