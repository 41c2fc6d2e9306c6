/*
 * Tells a port's owner from the text before its first colon, and uses whole names to filter lists
 * and carry a number from an earlier list to a later one.
 */
#include "platform/ports/port_names.h"

#include <algorithm>

namespace torvane {

bool IsPortOfClient(std::string_view port_name, std::string_view client) {
  const auto colon = port_name.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view owner = port_name.substr(0, colon);
  if (owner == client) return true;
  // At least one character must follow the dash, or all_of would accept an empty suffix: for
  // client "abc", "abc-01" matches, "abc-" does not.
  if (owner.size() <= client.size() + 1 || owner.substr(0, client.size()) != client ||
      owner[client.size()] != '-') {
    return false;
  }
  const std::string_view suffix = owner.substr(client.size() + 1);
  return std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> VisiblePorts(const std::vector<std::string>& all,
                                      std::string_view own_client) {
  std::vector<std::string> visible;
  for (const std::string& name : all) {
    if (!IsPortOfClient(name, own_client)) visible.push_back(name);
  }
  return visible;
}

std::optional<unsigned> FindPortNow(const std::vector<std::string>& snapshot, std::uint32_t device,
                                    const std::vector<std::string>& current) {
  if (device >= snapshot.size()) return std::nullopt;
  const std::string& name = snapshot[device];
  // With snapshot {A, B, A} and device 2 this is 1, so a current list {C, A, A} gives index 2.
  const auto occurrence = std::count(snapshot.begin(), snapshot.begin() + device, name);
  std::ptrdiff_t seen = 0;
  for (unsigned i = 0; i < current.size(); ++i) {
    if (current[i] != name) continue;
    if (seen++ == occurrence) return i;
  }
  return std::nullopt;
}

}  // namespace torvane
