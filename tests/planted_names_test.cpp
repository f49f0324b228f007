// SPDX-License-Identifier: MIT
// The rules for names in folders that others may write in, over the facts a platform reports: a
// table of folders and files, and what this run may do with each.
#include "output/planted_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

struct planted_row {
  const char *what;
  platform_folder_facts folder;
  platform_file_facts file;
  bool others_link; // others_hard_link
  bool may_write;   // may_write_existing
  bool may_replace; // may_replace, for a run that may not give files away (not root)
};

} // namespace

TEST(planted_names, who_may_write_and_replace_what_in_which_folder) {
  const std::int64_t self = geteuid();
  const std::int64_t other = self == 65534 ? 65533 : 65534;
  const auto folder = [](std::int64_t owner, bool sticky, bool others_write) {
    platform_folder_facts f;
    f.owner = owner;
    f.sticky = sticky;
    f.others_write = others_write;
    return f;
  };
  const auto file = [](std::int64_t owner, std::uint64_t links, bool regular = true) {
    platform_file_facts f;
    f.owner = owner;
    f.links = links;
    f.regular = regular;
    return f;
  };
  const std::vector<planted_row> rows = {
      {"own file, own folder", folder(self, false, false), file(self, 1), false, true, true},
      {"another's file, a plain folder of his", folder(other, false, false), file(other, 1), false,
       true, true},
      {"another's file in a shared spool", folder(other, true, true), file(other, 1), false, true,
       false},
      {"a third user's file in a shared spool", folder(0 == self ? other + 1 : 0, true, true),
       file(other, 1), false, false, false},
      {"own file in another's shared spool", folder(other, true, true), file(self, 1), false, true,
       true},
      {"a third user's file in a sticky folder only its owner writes",
       folder(other + 1, true, false), file(other, 1), false, true, false},
      {"own file with a second link", folder(self, false, false), file(self, 2), false, true, true},
      {"another's file with a second link in my folder", folder(self, false, false), file(other, 2),
       true, false, true},
      {"a file with a second link in a folder others write in", folder(self, false, true),
       file(self, 2), true, false, true},
      {"a FIFO with a second link", folder(self, false, true), file(other, 2, false), false, true,
       true},
  };
  for (const planted_row &row : rows) {
    EXPECT_EQ(others_hard_link(row.folder, row.file), row.others_link) << row.what;
    EXPECT_EQ(may_write_existing(row.folder, row.file), row.may_write) << row.what;
    // Root may replace any name; anyone else only their own, or any in a folder of their own.
    EXPECT_EQ(may_replace(row.folder, row.file), self == 0 || row.may_replace) << row.what;
  }
}
