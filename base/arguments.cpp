#include "base/arguments.h"

#include "base/text_encoding.h"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

namespace torvane {

#if defined(_WIN32)
std::vector<std::wstring> SplitCommandLine(const wchar_t* line) {
  std::vector<std::wstring> args;
  int count = 0;
  LPWSTR* split = ::CommandLineToArgvW(line, &count);
  for (int i = 1; split != nullptr && i < count; ++i) args.emplace_back(split[i]);
  ::LocalFree(split);
  return args;
}

std::vector<std::wstring> SplitArguments(const wchar_t* arguments) {
  if (arguments == nullptr || *arguments == L'\0') return {};
  // CommandLineToArgvW takes a program name first; give it a dummy one so
  // that the arguments are split by the ordinary rules.
  const std::wstring line = std::wstring(L"x ") + arguments;
  return SplitCommandLine(line.c_str());
}
#endif

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
#if defined(_WIN32)
  (void)argc;
  (void)argv;
  std::vector<std::string> args;
  for (const std::wstring& arg : SplitCommandLine(::GetCommandLineW()))
    args.push_back(WideToUtf8(arg));
  return args;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

}  // namespace torvane
