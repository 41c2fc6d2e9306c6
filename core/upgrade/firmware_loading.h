// Loading the firmware image for a run: the image layer checks and packs,
// this words every outcome as the status lines the user sees.
#pragma once

#include <filesystem>

#include "core/upgrade/transfer.h"
#include "core/upgrade/upgrade_reporter.h"

namespace torvane {

// Opens `path` (the running executable in the tool), checks the image behind
// IMAGE_HEADER_OFFSET, reports its name and size and packs the payload.
// Nothing to send (no bytes, length 0) when the image is not sendable or
// empty. Every outcome is reported as status lines; nothing is thrown.
PackedFirmware LoadFirmwareImage(const std::filesystem::path& path, UpgradeReporter& reporter);

}  // namespace torvane
