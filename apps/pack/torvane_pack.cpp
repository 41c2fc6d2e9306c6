// torvane-pack: appends a firmware image to a built tool, or shows what a
// packed tool holds.
//
//   torvane-pack TOOL PAYLOAD -o OUT [--name NAME]
//   torvane-pack --info FILE
//
// Exit codes: 0 done, 1 refused or failed, 2 wrong usage.

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "base/command_line.h"
#include "base/exit_codes.h"
#include "base/text_encoding.h"
#include "base/version.h"
#include "core/image/image_info.h"
#include "core/image/image_layout.h"
#include "core/image/image_writer.h"
#include "core/image/tool_part.h"

namespace {

using torvane::kExitFailed;
using torvane::kExitOk;
using torvane::kExitUsage;

// Returns the usage exit code as well as printing, so main can report a wrong argument and leave
// in one return statement. The text goes to standard error, which keeps standard output for
// results.
int Usage(const CLI::App& app, const std::string& message) {
  std::cerr << app.get_name() << ": " << message << "\nRun with --help for more information.\n";
  return kExitUsage;
}

// Prints the full report whatever the verdict, so a file that is not well-formed still gets its
// explanation on standard output; scripts tell the two cases apart by the exit code.
int ShowInfo(const std::string& file) {
  const auto path = torvane::PathFromUtf8(file);
  const auto info = torvane::InspectImage(path);
  for (const auto& line : torvane::FormatImageInfo(info))
    std::cout << torvane::WideToUtf8(line) << '\n';
  // The hash is optional: without one this line is left out, and the exit code stays as the
  // verdict sets it.
  if (const auto hash = torvane::ToolPartSha256Hex(path))
    std::cout << "  tool part SHA-256: " << *hash << '\n';
  return info.verdict == torvane::ImageVerdict::kWellFormed ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Report lines are written as UTF-8 bytes; under another console code page, non-ASCII names
  // would come out garbled.
  SetConsoleOutputCP(CP_UTF8);
#endif
  CLI::App app{
      "Appends a firmware image to a built tool, or shows what a packed tool holds.\n"
      "  torvane-pack TOOL PAYLOAD -o OUT [--name NAME]\n"
      "  torvane-pack --info FILE",
      "torvane-pack"};
  app.set_version_flag("--version", TORVANE_VERSION_STRING);

  // The options below bind to these strings by reference and parsing fills them, so they must
  // outlive the parse.
  std::string tool, payload, out, name, info;
  // Neither positional is marked as required, because --info runs without them; the checks after
  // parsing enforce them for packing.
  app.add_option("TOOL", tool, "the built tool; must be smaller than 2 MiB (2097152 bytes)")
      ->type_name("");
  app.add_option("PAYLOAD", payload,
                 "the firmware payload; at most " + std::to_string(torvane::kMaxPayloadLength) +
                     " bytes (" + std::to_string(torvane::kMaxBlockCount) + " blocks once packed)")
      ->type_name("");
  // The option pointer is kept because its count() tells an option that was given from one left
  // out, which the bound string alone cannot.
  auto* out_option =
      app.add_option("-o,--output", out, "the packed tool to write; written whole or not at all")
          ->type_name("OUT");
  auto* name_option =
      app.add_option(
             "--name", name,
             "the name the tool shows for the image (default: PAYLOAD's file name); at most " +
                 std::to_string(torvane::kMaxNameCharacters) +
                 " UTF-16 units (a character beyond U+FFFF counts 2), stored with a NUL "
                 "terminator: " +
                 std::to_string(torvane::kMaxStoredNameUnits) + " units")
          ->type_name("NAME");
  auto* info_option =
      app.add_option("--info", info,
                     "show what a packed tool file holds, or why it is not well-formed, and the "
                     "SHA-256 of its tool part")
          ->type_name("FILE");
  // The offsets agree with the sizes named: 0x200000 is 2097152 bytes (2 MiB), and the 512-byte
  // header (0x200) puts the payload at 0x200200.
  app.footer(
      "Layout written: TOOL, zero fill to 0x200000, a 512-byte header (payload length, a reserved "
      "word of 0,\n"
      "the name length in UTF-16 units including its NUL, the name in UTF-16LE), zero fill, the "
      "payload at\n"
      "0x200200. TOOL and PAYLOAD are only read; OUT must be neither.\n"
      "A signed TOOL loses its signature: the security entry (data directory entry 4) is "
      "cleared and the\n"
      "certificate table with the zero padding before it left out, as one line says; sign OUT "
      "after packing.\n"
      "A packed and signed TOOL is refused.\n"
      "--info also prints the SHA-256 of the tool part: the file's first 2097152 bytes (a "
      "shorter file\n"
      "filled with zeros to that length), with the PE CheckSum field (4 bytes), the security "
      "entry (8 bytes)\n"
      "and a certificate table that starts before 2 MiB, with its zero padding, read as zeros. "
      "Equal for a\n"
      "build, that build packed with any payload, and either of them signed.\n"
      "Exit codes: 0 done, 1 refused or failed (or FILE not well-formed with --info), 2 wrong "
      "usage.");

  // A value here means the run ends now with that code; only an empty result lets main go on to
  // use the parsed strings.
  if (auto exit_code = torvane::ParseCommandLine(app, argc, argv, std::cout, std::cerr))
    return *exit_code;

  if (info_option->count() > 0) {
    // Counts are used for -o and --name, so giving either one next to --info is refused whatever
    // its value.
    if (!tool.empty() || !payload.empty() || out_option->count() > 0 || name_option->count() > 0) {
      return Usage(app, "--info takes one FILE and no other arguments");
    }
    return ShowInfo(info);
  }
  if (tool.empty() || payload.empty()) return Usage(app, "TOOL and PAYLOAD are required");
  if (out_option->count() == 0 || out.empty()) return Usage(app, "-o OUT is required");

  std::u16string stored_name;
  // Tested by count, not by emptiness: a name given explicitly is passed on as it is, and only a
  // missing --name falls back to the payload's file name.
  if (name_option->count() > 0) {
    // The header holds the name in UTF-16, so text that cannot be converted is reported as wrong
    // usage, before PackToolFile is called.
    const auto converted = torvane::Utf8ToUtf16(name);
    if (!converted) return Usage(app, "--name is not valid UTF-8");
    stored_name = *converted;
  } else {
    stored_name = torvane::DefaultPayloadName(torvane::PathFromUtf8(payload));
  }

  const auto result =
      torvane::PackToolFile(torvane::PathFromUtf8(tool), torvane::PathFromUtf8(payload),
                            torvane::PathFromUtf8(out), stored_name);
  // A refusal by the packer exits with 1, unlike the argument mistakes above, which exit with 2.
  if (!result.ok()) {
    std::cerr << "torvane-pack: " << result.message << '\n';
    return kExitFailed;
  }
  // A notice accompanies a successful pack, so it goes to standard output and the exit code
  // remains 0.
  if (!result.notice.empty()) std::cout << "torvane-pack: " << result.notice << '\n';
  return kExitOk;
}
