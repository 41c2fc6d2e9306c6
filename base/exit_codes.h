// The exit codes of every program of ours, in one place: scripts and tests
// tell the outcomes apart by them.
#pragma once

namespace torvane {

// Done: the upgrade completed, the file was packed, the image is well-formed,
// --help or --version.
inline constexpr int kExitOk = 0;
// The work itself failed: no device, a refused or unanswered transfer, a
// file that cannot be read or packed, an image that is not well-formed.
inline constexpr int kExitFailed = 1;
// The command line could not be understood; nothing was attempted.
inline constexpr int kExitUsage = 2;

}  // namespace torvane
