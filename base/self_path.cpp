#include "base/self_path.h"

#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#endif

namespace torvane {

std::filesystem::path SelfExecutablePath() noexcept {
  try {
#ifdef _WIN32
    // 512 units covers nearly every install; long-path installs get more,
    // up to the system's own limit.
    for (DWORD capacity = 512; capacity <= 32768; capacity *= 2) {
      std::wstring buffer(capacity, L'\0');
      const DWORD got = GetModuleFileNameW(nullptr, buffer.data(), capacity);
      if (got == 0) return {};
      // A full buffer means the path was cut (XP leaves it unterminated).
      if (got < capacity) {
        buffer.resize(got);
        return std::filesystem::path(buffer);
      }
    }
    return {};
#elif defined(__APPLE__)
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
    std::error_code error;
    // The answer may hold symlinks and "..": the real file is what we read.
    auto resolved = std::filesystem::canonical(buffer.data(), error);
    if (error) return std::filesystem::path(buffer.data());
    return resolved;
#else
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return path;
#endif
  } catch (...) {
    return {};
  }
}

}  // namespace torvane
