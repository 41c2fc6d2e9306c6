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

#include "sim/sim_device.h"
#include "sim/sim_midi_services.h"

namespace torvane {

struct SimOption;

// Most simulated devices (and port pairs) one machine holds.
inline constexpr std::uint32_t kMaxSimPorts = 128;

struct SimSetup {
  SimServicesOptions services;
  SimDeviceOptions device;
  bool device_present = true;
  std::uint32_t ports = 2;  // inputs and outputs each; the device is on the last pair
  // A port number for the device's input or output; kSimNoDevice: the last.
  std::uint32_t device_input = kSimNoDevice;
  std::uint32_t device_output = kSimNoDevice;
  bool noise = false;  // unrelated traffic while the transfer runs
  // Devices, numbered from 0, on the last `devices` port pairs (device 0 on
  // the first of them); `ports` below that count is raised to it.
  std::uint32_t devices = 1;
  // An option given for one device ("--sim-refuse-block 1@5",
  // "--sim-noise=1"): applied for that device over everything given for all
  // of them, in the order given.
  struct DeviceOption {
    std::uint32_t device;
    const SimOption* option;
    std::string value;  // empty for a flag
  };
  std::vector<DeviceOption> device_options;
  // Ports that refuse to open as held by another program (MMSYSERR_ALLOCATED).
  struct PortInUse {
    bool input;
    std::uint32_t port;
  };
  std::vector<PortInUse> ports_in_use;

  SimSetup();
};

// What an option is about, so that each front end offers the ones that make
// sense for it: the device simulator on real ports takes the device's only
// (its ports, latency and clock are real ones), the simulated dialog
// everything but the clock (a dialog runs in real time).
enum class SimOptionKind : unsigned {
  kDevice = 1,   // the device model: mode, faults, delays
  kMachine = 2,  // the simulated ports and their latency
  kClock = 4,    // real or virtual time
};
inline constexpr unsigned kAllSimOptions = 7;
constexpr unsigned operator|(SimOptionKind a, SimOptionKind b) {
  return static_cast<unsigned>(a) | static_cast<unsigned>(b);
}

// How the values of an option given more than once combine.
enum class SimRepeats {
  kLastCounts,  // the last value for all devices, and each device's own last value
  kAddUp,       // every value counts (one more refused block, one more fault)
  kOnce,        // for the whole machine only: the last value given, or every one where
                // each names a port of its own (--sim-port-in-use)
};

struct SimOption {
  const char* name;      // without the leading dashes, e.g. "sim-device"
  const char* old_name;  // what the simulated dialog called it before it read this table, or null
  SimOptionKind kind;
  const char* value_name;  // empty for a flag
  const char* help;
  SimRepeats repeats;
  // Applies the value; returns an error text, or empty.
  std::function<std::string(SimSetup&, std::string_view)> apply;

  bool OfKinds(unsigned kinds) const { return (static_cast<unsigned>(kind) & kinds) != 0; }
  bool flag() const { return value_name[0] == '\0'; }
  // Whether one device may have a value of its own (DEVICE@VALUE, or
  // DEVICE for a flag).
  bool per_device() const { return repeats != SimRepeats::kOnce; }
};

const std::vector<SimOption>& SimOptions();

// Applies one value of `option`. A value may name one device ("1@5" for
// device 1, value 5; a flag's value is the device alone, "1"); without a
// device it applies to every device. Returns a problem, or empty.
std::string ApplySimOption(const SimOption& option, SimSetup& setup, std::string_view value);

// What the options given so far cannot mean together (a device number beyond
// --sim-devices, a device placed by port with several devices), or empty.
std::string CheckSimSetup(const SimSetup& setup);

// The setup as device `index` sees it: its own options applied, no others.
SimSetup SimSetupForDevice(const SimSetup& setup, std::uint32_t index);

// Applies "--name=value", "--name value" pairs or flags of the options of
// `kinds` (a name or an old name), then CheckSimSetup; returns the first
// problem, or empty. For the front ends without an argument parser (the
// simulated dialog).
std::string ApplySimArguments(const std::vector<std::string>& args, SimSetup& setup,
                              unsigned kinds = kAllSimOptions);

// The services with their ports and the devices plugged in: one entry per
// device number, null for a device that is absent.
struct SimWorld {
  std::unique_ptr<SimMidiServices> services;
  std::vector<std::unique_ptr<SimDevice>> devices;

  // Device `index`, or null when it is absent or there is no such device.
  SimDevice* device(std::size_t index = 0) const {
    return index < devices.size() ? devices[index].get() : nullptr;
  }

  SimWorld() = default;
  SimWorld(SimWorld&&) = default;
  SimWorld& operator=(SimWorld&&) = default;
  ~SimWorld();  // the devices go before the services they are plugged into
};

SimWorld BuildSimWorld(const SimSetup& setup);

// A few lines on what the device received and decided.
std::vector<std::string> DescribeDevice(const SimDeviceReport& report);

}  // namespace torvane
