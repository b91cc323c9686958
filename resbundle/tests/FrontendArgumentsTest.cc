// How the front end reads its command line into mode and paths.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "resbundle/KXAppDelegate.h"

namespace {

// A delegate of its own for each case: no control channel, no job.
struct Delegate : KXAppDelegate {};

using Path = std::optional<std::string>;

// Each case is a command line and the mode and paths it should yield. The cases show the expected
// rules: pack wins over unpack, and the first use of a switch counts. The next argument is taken
// as a value even when it looks like a switch, and a switch with nothing after it leaves its path
// unset. Switches match whole and by case, and the first argument is never read as a switch.
TEST(FrontendArguments, ModeAndPaths) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool isPack, isUnpack;
    // Checked only against the fields of the mode the case chooses; the other mode's fields must
    // stay unset.
    Path file, folder;  // of the chosen mode
  } kCases[] = {
      {"nothing", {"resbundle"}, false, false, {}, {}},
      {"folder alone", {"resbundle", "-f", "d"}, false, false, {}, {}},
      {"pack", {"resbundle", "-p", "h", "-f", "d"}, true, false, "h", "d"},
      {"folder first",
       {"resbundle", "-f", "d", "-p", "h"},
       true,
       false,
       "h",
       "d"},
      {"unpack", {"resbundle", "-u", "h", "-f", "d"}, false, true, "h", "d"},
      {"pack wins",
       {"resbundle", "-u", "u", "-p", "p", "-f", "d"},
       true,
       false,
       "p",
       "d"},
      {"first occurrence counts",
       {"resbundle", "-p", "a", "-p", "b", "-f", "c", "-f", "e"},
       true,
       false,
       "a",
       "c"},
      {"value taken whatever it holds",
       {"resbundle", "-p", "-f", "d"},
       true,
       false,
       "-f",
       "d"},
      {"folder last", {"resbundle", "-p", "h", "-f"}, true, false, "h", {}},
      {"pack switch last",
       {"resbundle", "-f", "d", "-p"},
       true,
       false,
       {},
       "d"},
      {"empty values kept",
       {"resbundle", "-u", "", "-f", ""},
       false,
       true,
       "",
       ""},
      {"switches match whole and case",
       {"resbundle", "-P", "h", "-pf", "x"},
       false,
       false,
       {},
       {}},
      {"program name is no switch",
       {"-p", "x", "-f", "d"},
       false,
       false,
       {},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new delegate for each case, so values set by one case cannot carry into the next.
    Delegate delegate;
    delegate.setUpArguments(c.arguments);
    EXPECT_EQ(delegate.isPack, c.isPack);
    EXPECT_EQ(delegate.isUnpack, c.isUnpack);
    if (c.isPack) {
      EXPECT_EQ(delegate.mStrPackDstFilePath, c.file);
      EXPECT_EQ(delegate.mStrPackResourceFolder, c.folder);
    } else {
      // Without pack mode no pack field may be set even when switches gave values: "folder alone"
      // passes "-f d", yet no folder is kept.
      EXPECT_FALSE(delegate.mStrPackDstFilePath ||
                   delegate.mStrPackResourceFolder);
    }
    if (c.isUnpack) {
      EXPECT_EQ(delegate.mStrUnpackSrcFilePath, c.file);
      EXPECT_EQ(delegate.mStrUnpackDstFolder, c.folder);
    } else {
      // In "pack wins", "-u u" comes first, yet the unpack source stays unset because pack was
      // chosen.
      EXPECT_FALSE(delegate.mStrUnpackSrcFilePath ||
                   delegate.mStrUnpackDstFolder);
    }
  }
}

}  // namespace
