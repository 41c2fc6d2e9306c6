// How the terminal names one of several devices: by its ports.
#pragma once

#include <string>

#include "protocol/device_survey.h"

namespace torvane {

// "in 2, out 3": the device's input and output as `torvane list` numbers them.
inline std::string DeviceLabel(const MidiPortPair& ports) {
  return "in " + std::to_string(ports.in) + ", out " + std::to_string(ports.out);
}

}  // namespace torvane
