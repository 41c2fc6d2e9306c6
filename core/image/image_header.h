// Reading the stored header of a packed tool file: the three words and the
// name, tolerant of a file that ends anywhere inside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/file_io.h"

namespace torvane {

struct StoredHeader {
  // Words that lie beyond the end of the file read as 0.
  std::uint32_t payloadLength = 0;
  std::uint32_t reservedWord = 0;
  std::uint32_t nameLength = 0;  // units, terminating NUL included
  // What the name line shows: the stored units up to the first NUL, at most
  // PAYLOAD_NAME_CAPACITY of them, and no more than the file holds.
  std::wstring name;
  // A NUL unit was found among the units read.
  bool name_terminated = false;
  // Fewer units than the shown name would need were in the file.
  bool name_ends_inside_file = false;
};

// Reads from IMAGE_HEADER_OFFSET with a single read; `file_length` must be
// above IMAGE_HEADER_OFFSET. nullopt when the read fails.
std::optional<StoredHeader> ReadStoredHeader(InputFile& file, std::uint64_t file_length);

}  // namespace torvane
