// What an image holds, asked of `torvane` either way it is asked (the info
// command, or --info as torvane-pack has it): the same lines and the same
// exit status; --info beside another command is a usage error.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/image/image_writer.h"
#include "testing/rigs/torvane_process.h"

namespace {

using namespace torvane::testing;

// 1000 payload bytes pack into 1000 + ceil(1000 / 7) = 1143 bytes, in
// ceil(1143 / 32) = 36 blocks; the payload stands behind the 2 MiB of the
// tool part and the 512-byte header.
const std::string kWellFormedLines =
    "tool.exe: well-formed firmware image\n"
    "  name: fw.bin\n"
    "  payload: 1000 bytes at offset 2097664\n"
    "  certificate table: none behind the payload\n"
    "  packed: 1143 bytes in 36 blocks of 32\n"
    "  reserved word: 0x00000000\n";

TEST(TorvaneInfo, TheCommandAndTheFlagShowTheSameImage) {
  Folder folder;
  WriteBytes(folder / "tool.exe",
             torvane::BuildPackedImage(std::vector<std::uint8_t>{'M', 'Z'}, u"fw.bin",
                                       std::vector<std::uint8_t>(1000, 0x5A)));
  const std::string image = (folder / "tool.exe").string();
  const std::string missing = (folder / "missing.exe").string();

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;  // all of stdout; empty: only `line` is looked for
    std::string line;
  };
  const std::vector<Case> cases = {
      {"info --image", {"info", "--image", image}, 0, kWellFormedLines, ""},
      {"--image before info", {"--image", image, "info"}, 0, kWellFormedLines, ""},
      {"--info --image", {"--info", "--image", image}, 0, kWellFormedLines, ""},
      {"--image= before --info", {"--image=" + image, "--info"}, 0, kWellFormedLines, ""},
      {"--info on a missing image",
       {"--info", "--image", missing},
       1,
       "",
       "missing.exe: cannot be read"},
      {"--info beside the info command", {"--info", "info", "--image", image}, 2, "", "--info"},
      {"--info beside list", {"--info", "list", "--midi=sim"}, 2, "", "--info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = RunTorvane(folder, c.args);
    ASSERT_TRUE(run.exited) << "ended by signal " << -run.status << "\n" << run.err;
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (!c.out.empty()) {
      EXPECT_EQ(run.out, c.out) << run.err;
    }
    if (!c.line.empty()) {
      EXPECT_EQ(Count(run.out + run.err, c.line), 1u) << run.out << run.err;
    }
  }
}

}  // namespace
