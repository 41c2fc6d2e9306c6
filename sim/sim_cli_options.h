// The shared --sim-* option table registered with CLI11, for every front end
// that parses its command line with CLI11 (torvane, torvane-devsim).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/sim_command_line.h"

namespace torvane {

// Adds every option of SimOptions() of `kinds` to `app`, under the help
// heading `group`. A value that an option refuses lands in `problems`,
// worded by the table; after parsing, CheckSimSetup says what the options
// cannot mean together.
inline void AddSimOptions(CLI::App& app, SimSetup& setup, std::vector<std::string>& problems,
                          const std::string& group, unsigned kinds = kAllSimOptions) {
  for (const SimOption& option : SimOptions()) {
    if (!option.OfKinds(kinds)) continue;
    const std::string name = std::string("--") + option.name;
    const auto apply = [&setup, &problems, &option](std::string_view value) {
      if (std::string problem = ApplySimOption(option, setup, value); !problem.empty())
        problems.push_back(problem);
    };
    CLI::Option* added = nullptr;
    if (option.value_name[0] == '\0') {
      added = app.add_flag_callback(
          name, [apply] { apply({}); }, option.help);
    } else {
      added = app.add_option_function<std::vector<std::string>>(
          name,
          [apply](const std::vector<std::string>& values) {
            for (const auto& value : values) apply(value);
          },
          option.help);
      added->type_name(option.value_name);
      if (!option.repeatable) added->expected(1);
    }
    added->group(group);
  }
}

}  // namespace torvane
