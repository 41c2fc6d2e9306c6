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
    // Every option may come again: with a device's own value (DEVICE@VALUE,
    // or a flag's DEVICE), or as the table says its values combine.
    CLI::Option* added = app.add_option_function<std::vector<std::string>>(
        name,
        [apply](const std::vector<std::string>& values) {
          for (const auto& value : values) apply(value);
        },
        option.help);
    added->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (option.flag()) {
      // A bare flag is for every device; its value, if any, names one.
      added->expected(0, 1)->type_name("[DEVICE]");
    } else {
      added->expected(1)->type_name(option.value_name);
    }
    added->group(group);
  }
}

}  // namespace torvane
