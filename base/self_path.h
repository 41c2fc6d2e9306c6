// Where the running executable lives: the tool reads its own file for the
// appended image.
#pragma once

#include <filesystem>

namespace torvane {

// An empty path when the system cannot tell. Never throws.
std::filesystem::path SelfExecutablePath() noexcept;

}  // namespace torvane
