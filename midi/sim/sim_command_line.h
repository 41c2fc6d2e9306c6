// The simulated machine and device chosen from command-line options, shared
// by every front end that can run on the simulation (the terminal tool, the
// simulated dialog, the device simulator on real ports). One table of
// options, so that each front end offers the same names with the same help.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "midi/sim/sim_device.h"
#include "midi/sim/sim_midi_services.h"

namespace torvane {

struct SimSetup {
  SimServicesOptions services;
  SimDeviceOptions device;
  bool device_present = true;
  std::uint32_t ports = 2;  // inputs and outputs each; the device is on the last pair
  // A port number for the device's input or output; SIM_NO_DEVICE: the last.
  std::uint32_t device_input = SIM_NO_DEVICE;
  std::uint32_t device_output = SIM_NO_DEVICE;
  bool noise = false;  // unrelated traffic while the transfer runs

  SimSetup();
};

struct SimOption {
  const char* name;        // without the leading dashes, e.g. "sim-device"
  const char* value_name;  // empty for a flag
  const char* help;
  bool repeatable;
  // Applies the value; returns an error text, or empty.
  std::function<std::string(SimSetup&, std::string_view)> apply;
};

const std::vector<SimOption>& SimOptions();

// Applies "--name=value", "--name value" pairs or flags; returns the first
// problem, or empty. Used where no argument parser is at hand.
std::string ApplySimArguments(const std::vector<std::string>& args, SimSetup& setup);

// The services with their ports and, unless absent, the device plugged in.
struct SimWorld {
  std::unique_ptr<SimMidiServices> services;
  std::unique_ptr<SimDevice> device;

  SimWorld() = default;
  SimWorld(SimWorld&&) = default;
  SimWorld& operator=(SimWorld&&) = default;
  ~SimWorld();  // the device goes before the services it is plugged into
};

SimWorld BuildSimWorld(const SimSetup& setup);

// A few lines on what the device received and decided.
std::vector<std::string> DescribeDevice(const SimDeviceReport& report);

}  // namespace torvane
