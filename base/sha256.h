// SHA-256, to show that what a device rebuilt is what was packed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace torvane {

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> data);
std::string Sha256Hex(std::span<const std::uint8_t> data);

}  // namespace torvane
