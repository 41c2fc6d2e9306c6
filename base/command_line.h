// Command-line parsing shared by the terminal tools: CLI11's parse of the
// UTF-8 arguments, ending with our exit codes.
#pragma once

#include <CLI/CLI.hpp>

#include <algorithm>
#include <optional>
#include <ostream>

#include "base/arguments.h"
#include "base/exit_codes.h"

namespace torvane {

// Parses the command line into `app`. Nothing when the program goes on;
// otherwise the exit code to end with (0 after --help or --version, the
// usage code after a parse error). What CLI11 has to say then (the help, the
// version, the error) goes to the caller's `out` and `err`.
inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv, std::ostream& out,
                                           std::ostream& err) {
  try {
    auto args = Utf8Arguments(argc, argv);
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first
    app.parse(args);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    app.exit(e, out, err);
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace torvane
