// Command-line parsing shared by the terminal tools: the arguments as UTF-8
// on every platform, and CLI11's parse with our exit codes.
#pragma once

#include <CLI/CLI.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "image/text_encoding.h"

#if defined(_WIN32)
#include "framework/win32.h"
#include <shellapi.h>
#endif

namespace torvane {

inline constexpr int kExitUsage = 2;

// The arguments without the program name, as UTF-8. Windows hands narrow
// programs their arguments in the ANSI code page, which cannot hold every
// file name, so the wide command line is taken instead.
inline std::vector<std::string> Utf8Arguments(int argc, char** argv) {
#if defined(_WIN32)
  (void)argc;
  (void)argv;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(WideToUtf8(wide[i]));
  LocalFree(wide);
  return args;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

// Parses the command line into `app`. Nothing when the program goes on;
// otherwise the exit code to end with (0 after --help or --version, the
// usage code after a parse error, whose message CLI11 has printed).
inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
  try {
    auto args = Utf8Arguments(argc, argv);
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first
    app.parse(args);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace torvane
