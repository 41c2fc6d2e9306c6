// Which ports a station still counts as a unit's, step by step through port
// lists as a system shows them when devices come, go, restart and move.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "apps/terminal/station_units.h"

namespace {

using namespace std::chrono_literals;
using torvane::Clock;
using torvane::PortListing;
using torvane::StationUnits;

// Inputs and outputs of the same names ("A" lists "A In" and "A Out").
PortListing Listing(const std::vector<std::string>& devices) {
  PortListing listing;
  for (const std::string& d : devices) {
    listing.inputs.push_back({d + " In", d + " In"});
    listing.outputs.push_back({d + " Out", d + " Out"});
  }
  return listing;
}

// The devices whose input is searchable (no unit's) in `listing`.
std::vector<std::string> Searchable(const StationUnits& units, const PortListing& listing) {
  const torvane::ScopeChoice choice = units.Unclaimed(listing);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < listing.inputs.size(); ++i) {
    if (choice.inputs[i]) names.push_back(listing.inputs[i].name);
  }
  return names;
}

struct Step {
  Clock::Duration at;
  std::vector<std::string> listed;
  // Before following: a unit found on the listed device at this index (-1: none).
  int found = -1;
  // After following: unit 0's run ends (0: not now, 1: complete, 2: failed).
  int unit0_ends = 0;
  std::vector<std::string> searchable;  // inputs no unit has, after following
};

TEST(StationUnits, PortsStayTheUnitsWhileItIsPluggedIn) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a completed unit restarting on new ports keeps them",
       {{0s, {"L"}, -1, 0, {"L In"}},
        {1s, {"L"}, 0, 1, {}},
        {2s, {"App"}, -1, 0, {}},
        {3s, {"App", "L2"}, -1, 0, {"L2 In"}}}},
      {"a completed unit unplugged after the restart window: the next is a new unit",
       {{0s, {"L"}, 0, 1, {}}, {10s, {}, -1, 0, {}}, {11s, {"L"}, -1, 0, {"L In"}}}},
      {"ports that come after the allowance are a new unit's",
       {{0s, {"L"}, -1, 0, {"L In"}},
        {1s, {"L"}, 0, 1, {}},
        {2s, {}, -1, 0, {}},
        {20s, {"L"}, -1, 0, {"L In"}}}},
      {"a unit unplugged while running: the ports that come are held until it fails",
       {{0s, {"L"}, 0, 0, {}},
        {1s, {}, -1, 0, {}},
        {2s, {"L"}, -1, 0, {}},
        {3s, {"L"}, -1, 2, {"L In"}}}},
      {"a failed unit's ports are not searched while it stays plugged in",
       {{0s, {"L"}, 0, 2, {}},
        {5s, {"L"}, -1, 0, {}},
        {6s, {}, -1, 0, {}},
        {7s, {"L"}, -1, 0, {"L In"}}}},
      {"a second device of the same name is a new unit",
       {{0s, {"X"}, 0, 1, {}}, {1s, {"X", "X"}, -1, 0, {"X In"}}}},
      {"of two of one name, the one whose number is kept stays",
       {{0s, {"X", "X"}, 1, 1, {"X In"}}, {1s, {"X"}, -1, 0, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StationUnits units(15s, 5s);
    for (const Step& step : c.steps) {
      const PortListing listing = Listing(step.listed);
      if (step.found >= 0) {
        const auto at = static_cast<std::uint32_t>(step.found);
        units.Add(0, {at, at}, {listing.inputs[at].identity, listing.outputs[at].identity});
      }
      units.Follow(listing, step.at);
      if (step.unit0_ends != 0) units.Ended(0, step.unit0_ends == 1, step.at);
      units.Follow(listing, step.at);
      EXPECT_EQ(Searchable(units, listing), step.searchable)
          << "at " << std::chrono::duration_cast<std::chrono::seconds>(step.at).count() << " s";
    }
  }
}

}  // namespace
