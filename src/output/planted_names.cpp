// SPDX-License-Identifier: MIT
// The rules for names in folders that others may write in.
#include "output/planted_names.h"

#include "platform/process.h"

bool shared_for_links(const platform_folder_facts &folder) {
  return folder.sticky && folder.others_write;
}

bool trusted_owner(const platform_folder_facts &folder, std::int64_t owner) {
  if (owner == platform_user())
    return true;
  return platform_run_by_batch() ? owner == 0 : owner == folder.owner;
}

bool others_hard_link(const platform_folder_facts &folder, const platform_file_facts &file) {
  return file.regular && file.links > 1 && (file.owner != folder.owner || folder.others_write);
}

bool may_read_existing(const platform_folder_facts &folder, const platform_file_facts &file) {
  return !platform_run_by_batch() || !others_hard_link(folder, file);
}

bool may_write_existing(const platform_folder_facts &folder, const platform_file_facts &file) {
  // Written in place, such a link would carry the records into anyone's file elsewhere.
  if (others_hard_link(folder, file))
    return false;
  return !shared_for_links(folder) || trusted_owner(folder, file.owner);
}

bool may_replace(const platform_folder_facts &folder, const platform_file_facts &file) {
  return !folder.sticky || platform_may_give_files() || file.owner == platform_user() ||
         folder.owner == platform_user();
}
