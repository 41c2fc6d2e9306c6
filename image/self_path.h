// Where the running executable lives: the tool reads its own file for the
// appended image.
#pragma once

#include <filesystem>
#include <optional>

namespace torvane {

// nullopt when the system cannot tell. Never throws.
std::optional<std::filesystem::path> SelfExecutablePath() noexcept;

}  // namespace torvane
