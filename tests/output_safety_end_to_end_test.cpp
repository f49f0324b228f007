// SPDX-License-Identifier: MIT
// Where an output name may lead when others can plant files: links, FIFOs and files planted by
// another user in a folder such as the system's temporary one, standard output given as the
// output, and a name that comes to lead to the input just before it is opened.
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>

#include "converter_runs.h"
#include "reference_converter.h"

namespace {

const std::string refused = "Can't create outfile!\n\n";

// A folder inside a fresh one that others can reach, made with `mode` (umask aside) and owned by
// `owner` and `group`.
std::string folder(const temp_dir &dir, const std::string &name, mode_t mode, uid_t owner = 0,
                   gid_t group = 0) {
  chmod(dir.path.c_str(), 0755);
  std::string path = dir / name;
  EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(chown(path.c_str(), owner, group), 0);
  EXPECT_EQ(chmod(path.c_str(), mode), 0);
  return path;
}

// Runs the shell command as the user nobody, in `where`.
void plant(const std::string &where, const std::string &command) {
  run_result r = run_program({"sh", "-c", command}, {.dir = where, .user = nobody});
  ASSERT_EQ(r.status, 0) << command;
}

} // namespace

// What another user plants under the output's name in a sticky folder writable by all is never
// followed or written into, whatever the kernel's own protections are set to; nor is a FIFO or
// file planted in one writable by its group (the kernel's strictest setting).
TEST(shared_folders, names_planted_by_another_user_are_refused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "planting files as another user needs root";
  const struct {
    const char *what;
    const char *command;
    bool in_group_folder; // refused in a folder sticky and writable by its group too
  } cases[] = {{"a link to a file", "ln -s ../target x.GSM", true},
               {"a dangling link", "ln -s ../created x.GSM", true},
               {"a FIFO", "mkfifo -m 666 x.GSM", true},
               {"a file open to all", "printf abc > x.GSM && chmod 666 x.GSM", true}};
  for (const mode_t mode : {01777, 01775}) {
    temp_dir dir;
    // Deep in other folders: the rules judge the output's own folder, however it is named.
    std::filesystem::create_directories(dir / "a/b");
    chmod((dir / "a").c_str(), 0755);
    chmod((dir / "a/b").c_str(), 0755);
    const std::string spool = folder(dir, "a/b/spool", mode, 0, 65534);
    write_file(spool + "/x.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
    write_file(dir / "a/b/target", {1, 2, 3});
    for (const auto &c : cases) {
      if (mode == 01775 && !c.in_group_folder)
        continue;
      const std::string what = std::string(c.what) + (mode == 01775 ? ", group folder" : "");
      plant(spool, c.command);
      for (const std::string &input : {std::string("a/b/spool/x.wav"), spool + "/x.wav"}) {
        // Nobody reads the FIFO: should it be opened after all, the run would wait for a reader.
        run_result r = run_program({"timeout", "20", tunskel, input}, {.dir = dir.path.string()});
        const std::string output = input.substr(0, input.size() - 3) + "GSM";
        EXPECT_EQ(r.out, names(input, output) + refused) << what << ", " << input;
        EXPECT_EQ(r.status, 1) << what;
      }
      EXPECT_EQ(read_file(dir / "a/b/target"), (bytes{1, 2, 3})) << what;
      EXPECT_FALSE(exists(dir / "a/b/created")) << what;
      struct stat st {};
      ASSERT_EQ(lstat((spool + "/x.GSM").c_str(), &st), 0) << what;
      EXPECT_EQ(st.st_uid, 65534u) << what;
      if (S_ISLNK(st.st_mode))
        EXPECT_TRUE(link_target(spool + "/x.GSM").starts_with("../")) << what;
      else if (S_ISREG(st.st_mode))
        EXPECT_EQ(read_file(spool + "/x.GSM"), (bytes{'a', 'b', 'c'})) << what;
      else
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << what;
      std::filesystem::remove(spool + "/x.GSM");
    }
  }
}

// Names looked at are the names opened, and what is opened is checked again. A name planted
// where there was nothing while the run converts is neither followed nor replaced when the new
// output is given its name; a folder of another user's, which a folder writable by its group
// lets in, replaced by a file of theirs before the open, is refused once opened.
TEST(shared_folders, names_planted_while_the_output_is_opened_are_refused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "planting files as another user needs root";
  const struct {
    mode_t mode;
    const char *during; // planted while it is paused before making its output
  } cases[] = {{01777, "ln -s ../target x.GSM"},
               {01777, "printf abc > x.GSM && chmod 666 x.GSM"},
               {01775, "ln -s ../target x.GSM"},
               {01775, "printf abc > x.GSM && chmod 666 x.GSM"}};
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string spool = folder(dir, "spool", c.mode, 0, 65534);
    write_file(spool + "/x.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
    write_file(dir / "target", {1, 2, 3});
    run_result r = convert(
        dir, {"spool/x.wav"},
        {.pause = {.name = "x.GSM", .folder = spool, .action = [&] { plant(spool, c.during); }}});
    EXPECT_TRUE(r.paused) << c.during;
    // Refused when the output is to be named, after the conversion.
    EXPECT_TRUE(r.out.ends_with("%\r" + refused)) << c.during << "\n" << r.out;
    EXPECT_EQ(r.status, 1) << c.during;
    EXPECT_EQ(read_file(dir / "target"), (bytes{1, 2, 3})) << c.during;
    struct stat st {};
    ASSERT_EQ(lstat((spool + "/x.GSM").c_str(), &st), 0) << c.during;
    EXPECT_EQ(st.st_uid, 65534u) << c.during;
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(read_file(spool + "/x.GSM"), (bytes{'a', 'b', 'c'})) << c.during;
    }
  }
  // An earlier output whose name a third user's file takes while it is opened: what was opened
  // is looked at again, and refused.
  temp_dir dir;
  const std::string spool = folder(dir, "spool", 01777);
  write_file(spool + "/x.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
  write_file(spool + "/x.GSM", {1, 2, 3});
  const auto swap = [&] {
    EXPECT_EQ(shell("rm x.GSM && printf abc > x.GSM && chown 4321 x.GSM", {.dir = spool}), 0);
  };
  const run_result r =
      convert(dir, {"spool/x.wav"}, {.pause = {.name = "x.GSM", .folder = spool, .action = swap}});
  EXPECT_TRUE(r.paused);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("  to: spool/x.GSM\n\n" + refused)) << r.out;
  EXPECT_EQ(read_file(spool + "/x.GSM"), (bytes{'a', 'b', 'c'}));
}

// A failed run gives its output up in the folder it opened, not by its path: a folder on the way
// that another user swaps for a link to a folder of root's meanwhile leads nowhere. Both programs;
// an old output, a new one, and a new one made under a hidden name.
TEST(shared_folders, a_failed_run_removes_its_output_in_the_folder_it_opened) {
  if (geteuid() != 0)
    GTEST_SKIP() << "planting files as another user needs root";
  const bytes failing_wav = wav_file({}, bytes(32001, 0x21)); // not a whole number of frames
  bytes failing_records = reference_convert(wav_file({}, bytes(32000, 0x21))).output.value();
  failing_records.resize(failing_records.size() + 38, 0); // a last record with no framing
  const struct {
    std::string program, input, output;
    const bytes &content;
  } programs[] = {{tunskel, "welcome.wav", "welcome.GSM", failing_wav},
                  {TUNSKEL_DECODE_BINARY, "welcome.gsm", "welcome.wav", failing_records}};
  const struct {
    const char *what;
    bool existing;
    pause_point::moment pause; // after an old output is opened, or before a new one is made
    bool no_tmpfile;
  } cases[] = {{"an old output", true, pause_point::after_opening, false},
               {"a new output", false, pause_point::before_opening, false},
               {"a new output made hidden", false, pause_point::after_opening, true}};
  for (const auto &p : programs)
    for (const auto &c : cases) {
      const std::string what = p.output + ", " + c.what;
      temp_dir dir;
      const std::string spool = folder(dir, "spool", 01777);
      const std::string roots = folder(dir, "roots", 0700);
      write_file(roots + "/" + p.output, {7, 7, 7});
      plant(spool, "mkdir -m 777 work");
      write_file(spool + "/work/" + p.input, p.content);
      if (c.existing)
        write_file(spool + "/work/" + p.output, {1, 2, 3});
      const auto swap = [&] {
        plant(spool, "mv work work.old && ln -s " + roots + " work");
        release_pause({.name = p.output, .folder = spool + "/work.old"});
      };
      run_result r = run_program(
          {p.program, "spool/work/" + p.input, "spool/work/" + p.output},
          {.dir = dir.path.string(),
           .faults = {.no_tmpfile = c.no_tmpfile},
           .pause = {.at = c.pause, .name = p.output, .folder = spool + "/work", .action = swap}});
      EXPECT_TRUE(r.paused) << what;
      EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
      EXPECT_EQ(read_file(roots + "/" + p.output), (bytes{7, 7, 7})) << what;
      EXPECT_EQ(folder_names(roots), std::vector<std::string>{p.output}) << what;
      // The old output whole, a new one gone, and no file of the run left in the folder.
      EXPECT_EQ(read_file(spool + "/work.old/" + p.output), c.existing ? (bytes{1, 2, 3}) : bytes{})
          << what;
      EXPECT_EQ(folder_names(spool + "/work.old").size(), c.existing ? 2u : 1u) << what;
    }
}

// A link planted by another user in a shared folder is not followed anywhere on a path: not as a
// folder on the output's way, nor as the input (which would publish a private file's sound).
// This user's own links there are followed as always.
TEST(shared_folders, planted_links_on_the_path_and_as_the_input_are_refused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "planting files as another user needs root";
  temp_dir dir;
  const std::string spool = folder(dir, "spool", 01777);
  const std::string roots = folder(dir, "roots", 0700);
  const bytes wav = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  const bytes records = reference_convert(wav).output.value();
  write_file(dir / "in.wav", wav);
  write_file(roots + "/x.GSM", {7, 7, 7});
  write_file(roots + "/secret.wav", wav);
  write_file(roots + "/secret.gsm", records);
  chmod((roots + "/secret.wav").c_str(), 0600);
  plant(spool, "ln -s " + roots + " work && ln -s " + roots + "/secret.wav msg.wav && ln -s " +
                   roots + "/secret.gsm note.gsm");
  ASSERT_EQ(symlink(roots.c_str(), (spool + "/mine").c_str()), 0);
  const std::string decoder = TUNSKEL_DECODE_BINARY;
  const struct {
    std::vector<std::string> argv;
    const char *ending;
    std::string never_made; // the output the run would have made
  } cases[] = {
      {{tunskel, "in.wav", "spool/work/y.GSM"}, "Can't create outfile!\n\n", roots + "/y.GSM"},
      {{tunskel, "spool/msg.wav"}, "Can't open infile!\n\n", spool + "/msg.GSM"},
      {{decoder, "spool/note.gsm"}, "Can't open infile!\n\n", spool + "/note.wav"},
  };
  for (const auto &c : cases) {
    run_result r = run_program(c.argv, {.dir = dir.path.string()});
    EXPECT_TRUE(r.out.ends_with(c.ending)) << c.argv.back() << "\n" << r.out;
    EXPECT_EQ(r.status, 1) << c.argv.back();
    EXPECT_FALSE(exists(c.never_made)) << c.never_made;
  }
  run_result over = convert(dir, {"in.wav", "spool/work/x.GSM"});
  EXPECT_TRUE(over.out.ends_with(refused)) << over.out;
  EXPECT_EQ(read_file(roots + "/x.GSM"), (bytes{7, 7, 7}));
  // Through one's own link, the same files are reached.
  EXPECT_EQ(convert(dir, {"spool/mine/secret.wav", "spool/mine/y.GSM"}).status, 0);
  EXPECT_EQ(read_file(roots + "/y.GSM"), records);
}

// A regular file with a second hard link in a shared folder may be anyone's file elsewhere (the
// kernel lets any user link to a file they cannot read unless it is told not to), so it is not
// written, whoever owns it. Both programs.
TEST(shared_folders, hard_links_in_shared_folders_are_refused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a hard link of root's file stands for one planted where the kernel allows it";
  temp_dir dir;
  const std::string spool = folder(dir, "spool", 01777);
  const bytes wav = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  write_file(spool + "/x.wav", wav);
  write_file(spool + "/x.gsm", reference_convert(wav).output.value());
  write_file(dir / "root.GSM", {7, 7, 7});
  write_file(dir / "root.wav", {8, 8, 8});
  ASSERT_EQ(link((dir / "root.GSM").c_str(), (spool + "/x.GSM").c_str()), 0);
  ASSERT_EQ(link((dir / "root.wav").c_str(), (spool + "/y.wav").c_str()), 0);
  // So is a link there with a second name, even one's own: the name may be anyone's.
  write_file(dir / "linked.GSM", {7, 7, 7});
  ASSERT_EQ(symlink("../linked.GSM", (spool + "/z.GSM").c_str()), 0);
  ASSERT_EQ(linkat(AT_FDCWD, (spool + "/z.GSM").c_str(), AT_FDCWD, (spool + "/z2.GSM").c_str(), 0),
            0);
  const std::vector<std::string> runs[] = {{tunskel, "spool/x.wav"},
                                           {TUNSKEL_DECODE_BINARY, "spool/x.gsm", "spool/y.wav"},
                                           {tunskel, "spool/x.wav", "spool/z.GSM"}};
  for (const auto &argv : runs) {
    run_result r = run_program(argv, {.dir = dir.path.string()});
    EXPECT_TRUE(r.out.ends_with(refused)) << r.out;
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(read_file(dir / "root.GSM"), (bytes{7, 7, 7}));
  EXPECT_EQ(read_file(dir / "root.wav"), (bytes{8, 8, 8}));
  EXPECT_EQ(read_file(dir / "linked.GSM"), (bytes{7, 7, 7}));
}

// Elsewhere, and for names this user or the folder's owner made, outputs go where they always
// did: through links to their targets, and over old outputs.
TEST(shared_folders, trusted_names_and_ordinary_folders_are_unchanged) {
  if (geteuid() != 0)
    GTEST_SKIP() << "planting files as another user needs root";
  temp_dir dir;
  const bytes wav = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  const bytes records = reference_convert(wav).output.value();
  const uid_t nobody = 65534;
  const struct {
    const char *what;
    const char *command; // run as nobody, or as root when it starts with "root:"
    mode_t mode;
    uid_t folder_owner;
    gid_t folder_group;
    bool run_as_nobody;    // the conversion too
    bool by_batch = false; // run as the batch runs it
    bool in_place = false; // written into the file the name held, which this user may not replace
  } cases[] = {
      {"another user's link, not sticky", "ln -s ../target x.GSM", 0777, 0, 0, false},
      {"another user's file, not sticky", "printf abc > x.GSM && chmod 666 x.GSM", 0777, 0, 0,
       false},
      {"a third user's link, sticky but written by its owner only",
       "root:ln -s ../target x.GSM && chown -h 4321 x.GSM", 01755, nobody, nobody, false},
      {"a third user's file, sticky but written by its owner only",
       "root:printf abc > x.GSM && chmod 666 x.GSM && chown 4321 x.GSM", 01755, nobody, nobody,
       false},
      {"the folder owner's link", "ln -s ../target x.GSM", 01777, nobody, nobody, false},
      {"the folder owner's file", "printf abc > x.GSM && chmod 666 x.GSM", 01777, nobody, nobody,
       false},
      {"one's own link", "root:ln -s ../target x.GSM", 01777, 0, 0, false},
      {"one's own link, not the folder owner", "ln -s ../target x.GSM", 01777, 0, 0, true},
      {"one's own old output", "root:printf abc > x.GSM", 01777, 0, 0, false},
      {"one's own old output, not the folder owner", "printf abc > x.GSM", 01777, 0, 0, true},
      {"nothing there yet", "root:true", 01777, 0, 0, false},
      // The system's own files count as trusted for another user's batch too.
      {"root's file open to all, for another user's batch",
       "root:printf abc > x.GSM && chmod 666 x.GSM", 01777, 0, 0, true, true, true},
  };
  int n = 0;
  for (const auto &c : cases) {
    const std::string name = "f" + std::to_string(n++);
    const std::string where = folder(dir, name, c.mode, c.folder_owner, c.folder_group);
    write_file(where + "/x.wav", wav);
    write_file(dir / "target", {1, 2, 3});
    chmod((dir / "target").c_str(), 0666);
    const std::string command = c.command;
    if (command.starts_with("root:"))
      ASSERT_EQ(run_program({"sh", "-c", command.substr(5)}, {.dir = where}).status, 0);
    else
      plant(where, command);
    struct stat before {};
    const bool file_before =
        lstat((where + "/x.GSM").c_str(), &before) == 0 && S_ISREG(before.st_mode);
    std::vector<std::string> argv = {tunskel, name + "/x.wav"};
    if (c.by_batch)
      argv = {"sh", "-c", "TUNSKEL_FROM_BATCH=$$ \"$0\" \"$1\"; exit $?", tunskel, argv[1]};
    run_result r = c.run_as_nobody ? run_program(argv, {.dir = dir.path.string(), .user = nobody})
                                   : run_program(argv, {.dir = dir.path.string()});
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
    const bool through_link = command.find("ln -s") != std::string::npos;
    EXPECT_EQ(read_file(through_link ? dir / "target" : where + "/x.GSM"), records) << c.what;
    if (file_before) {
      EXPECT_EQ(inode_of(where + "/x.GSM") == before.st_ino, c.in_place) << c.what;
    }
  }
  // An output directly in the root folder.
  const std::string top = "/" + dir.path.filename().string() + ".GSM";
  write_file(dir / "in.wav", wav);
  EXPECT_EQ(convert(dir, {"in.wav", top}).status, 0);
  EXPECT_EQ(read_file(top), records);
  std::filesystem::remove(top);
}

// Whose an output is and who may read it, as root and as a user, over no earlier file, over one
// of the input's owner and over one that another user planted: a new output is the input's
// owner's and no more readable than the input; an earlier file of the owner's keeps what the
// owner chose for it (mode, group, ACL, extended attributes); a planted one is replaced as a new
// output is made, or, where it would be written in place, refused.
TEST(conversion, who_owns_and_may_read_an_output) {
  if (geteuid() != 0)
    GTEST_SKIP() << "other users' files need root";
  const uid_t victim = 65534;
  const uid_t planter = 65533;
  const bytes wav = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  const bytes records = reference_convert(wav).output.value();
  enum class earlier {
    none,
    owners,
    owners_acl,
    owners_default_acl,
    roots,
    planted,
    planted_linked
  };
  struct row {
    const char *what;
    bool by_root;
    earlier before;
    int status;
    uid_t owner; // of the output afterwards
    mode_t mode;
  };
  const row rows[] = {
      {"root, new", true, earlier::none, 0, victim, 0600},
      {"user, new", false, earlier::none, 0, victim, 0600},
      {"root, the owner's", true, earlier::owners, 0, victim, 0644},
      {"user, the owner's", false, earlier::owners, 0, victim, 0644},
      {"root, the owner's with an ACL", true, earlier::owners_acl, 0, victim, 0640},
      {"user, the owner's with an ACL", false, earlier::owners_acl, 0, victim, 0640},
      {"user, the owner's, in a folder with a default ACL", false, earlier::owners_default_acl, 0,
       victim, 0600},
      {"root, its own earlier output", true, earlier::roots, 0, victim, 0600},
      {"root, planted", true, earlier::planted, 0, victim, 0600},
      {"user, planted", false, earlier::planted, 0, victim, 0600},
      {"user, planted with a second link", false, earlier::planted_linked, 1, planter, 0666},
  };
  for (const row &r : rows) {
    temp_dir dir;
    // A folder that both users may write in, as a shared spool folder is.
    const std::string spool = folder(dir, "spool", 0777);
    const std::string out = spool + "/secret.GSM";
    write_file(spool + "/secret.wav", wav);
    ASSERT_EQ(chown((spool + "/secret.wav").c_str(), victim, victim), 0);
    ASSERT_EQ(chmod((spool + "/secret.wav").c_str(), 0600), 0);
    const bytes old{1, 2, 3};
    if (r.before == earlier::owners || r.before == earlier::owners_acl ||
        r.before == earlier::owners_default_acl || r.before == earlier::roots) {
      const uid_t owner = r.before == earlier::roots ? 0 : victim;
      write_file(out, old);
      ASSERT_EQ(chown(out.c_str(), owner, owner), 0);
      ASSERT_EQ(chmod(out.c_str(), r.before == earlier::owners_default_acl ? 0600 : 0644), 0);
    }
    if (r.before == earlier::owners_default_acl) { // which every new file in it gets
      ASSERT_EQ(shell("setfacl -d -m u:" + std::to_string(planter) + ":rw '" + spool + "'"), 0);
    }
    if (r.before == earlier::owners_acl) { // the group may read nothing, the planter may
      ASSERT_EQ(shell("setfacl -m u:" + std::to_string(planter) + ":r,g::-,o::- '" + out + "'"), 0);
      ASSERT_EQ(shell("setfattr -n user.take -v seven '" + out + "'"), 0);
      // A capability (CAP_NET_RAW, effective) is the system's to give, never carried to records.
      ASSERT_EQ(shell("setfattr -n security.capability -v "
                      "0x0100000200200000000000000000000000000000 '" +
                      out + "'"),
                0);
    }
    if (r.before == earlier::planted || r.before == earlier::planted_linked) {
      plant(spool,
            "umask 0; : > secret.GSM" +
                std::string(r.before == earlier::planted_linked ? "; ln secret.GSM kept" : ""));
      ASSERT_EQ(chown(out.c_str(), planter, planter), 0);
    }
    const bool owners = r.before == earlier::owners || r.before == earlier::owners_acl ||
                        r.before == earlier::owners_default_acl;
    const std::string acl_before = owners ? run_program({"getfacl", "-cp", out}).out : "";
    const ino_t inode_before = inode_of(out);
    const std::vector<std::string> argv{tunskel, "secret.wav"};
    const run_result run = run_program(
        argv, {.dir = spool, .user = r.by_root ? std::nullopt : std::optional<uid_t>(victim)});
    EXPECT_EQ(run.status, r.status) << r.what << "\n" << run.out;
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0) << r.what;
    EXPECT_EQ(st.st_uid, r.owner) << r.what;
    EXPECT_EQ(st.st_gid, r.owner) << r.what;
    EXPECT_EQ(st.st_mode & 07777, r.mode) << r.what;
    if (r.status != 0) {
      EXPECT_TRUE(run.out.ends_with(refused)) << r.what;
      EXPECT_EQ(inode_of(out), inode_before) << r.what;
      EXPECT_EQ(read_file(out), bytes{}) << r.what;
      continue;
    }
    EXPECT_EQ(read_file(out), records) << r.what;
    if (owners) { // the ACL the owner gave it, or none, whatever the folder gives new files
      EXPECT_EQ(run_program({"getfacl", "-cp", out}).out, acl_before) << r.what;
    }
    if (r.before == earlier::owners_acl) {
      EXPECT_EQ(run_program({"getfattr", "--only-values", "-n", "user.take", out}).out, "seven")
          << r.what;
      EXPECT_NE(run_program({"getfattr", "-n", "security.capability", out}).status, 0) << r.what;
    }
    // The planter reads only what the owner let him read.
    const bool let = r.before == earlier::owners || r.before == earlier::owners_acl;
    EXPECT_EQ(run_program({"cat", out}, {.user = planter}).status, let ? 0 : 1) << r.what;
  }
  // Root's own recording, of another group, gives an output of that group as anyone's does.
  temp_dir dir;
  write_file(dir / "own.wav", wav);
  ASSERT_EQ(chown((dir / "own.wav").c_str(), 0, planter), 0);
  ASSERT_EQ(convert(dir, {"own.wav"}).status, 0);
  struct stat st {};
  ASSERT_EQ(stat((dir / "own.GSM").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, planter);
}

// A file written in place (it has another link) that someone other than the input's owner may
// read or write where the input lets no one is refused: records written into it would be handed
// over. Here root converts a user's private recording over root's own linked file; one that
// lets others no more than the input is written.
TEST(conversion, an_output_written_in_place_is_never_more_open_than_the_input) {
  if (geteuid() != 0)
    GTEST_SKIP() << "other users' files need root";
  const bytes wav = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  const struct {
    mode_t earlier;
    int status;
  } rows[] = {{0644, 1}, {0602, 1}, {0660, 1}, {0600, 0}};
  for (const auto &r : rows) {
    temp_dir dir;
    const std::string own = folder(dir, "own", 0755);
    write_file(own + "/in.wav", wav);
    ASSERT_EQ(chown((own + "/in.wav").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((own + "/in.wav").c_str(), 0600), 0);
    const std::string out = own + "/in.GSM";
    write_file(out, {1, 2, 3});
    ASSERT_EQ(link(out.c_str(), (own + "/kept").c_str()), 0);
    ASSERT_EQ(chmod(out.c_str(), r.earlier), 0);
    const run_result run = run_program({tunskel, "in.wav"}, {.dir = own});
    EXPECT_EQ(run.status, r.status) << std::oct << r.earlier << "\n" << run.out;
    const bytes kept = r.status == 0 ? reference_convert(wav).output.value() : bytes{1, 2, 3};
    EXPECT_EQ(read_file(own + "/kept"), kept) << std::oct << r.earlier;
    if (r.status != 0) {
      EXPECT_TRUE(run.out.ends_with(refused)) << run.out;
    }
  }
}

// FAT has no files without a name and no hard links: the new output is written under a hidden
// name and renamed, and the promise holds all the same.
TEST(conversion, a_file_system_without_files_with_no_name) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mounting a file system needs root";
  temp_dir dir;
  const bytes wav = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  wav_fields bits24;
  bits24.bits = 24;
  write_file(dir / "in.wav", wav);
  write_file(dir / "bad.wav", wav_file(bits24, bytes(300, 0)));
  const std::string script =
      "truncate -s 8M fat.img && mkfs.vfat fat.img > /dev/null && mkdir m && "
      "{ mount -o loop fat.img m 2> /dev/null || exit 77; } && printf old > m/KEEP.GSM && "
      "printf old > m/NEW.GSM && { \"$0\" in.wav m/OUT.GSM; \"$0\" bad.wav m/KEEP.GSM; "
      "\"$0\" in.wav m/NEW.GSM; } > /dev/null; ls -a m > names && cp m/*.GSM . && umount m";
  const run_result r =
      run_program({"unshare", "-m", "sh", "-c", script, tunskel}, {.dir = dir.path.string()});
  if (r.status == 77)
    GTEST_SKIP() << "FAT cannot be mounted here";
  ASSERT_EQ(r.status, 0);
  const bytes records = reference_convert(wav).output.value();
  EXPECT_EQ(read_file(dir / "OUT.GSM"), records);
  EXPECT_EQ(read_file(dir / "NEW.GSM"), records);
  EXPECT_EQ(read_file(dir / "KEEP.GSM"), (bytes{'o', 'l', 'd'}));
  const bytes names = read_file(dir / "names");
  EXPECT_EQ(std::string(names.begin(), names.end()), ".\n..\nKEEP.GSM\nNEW.GSM\nOUT.GSM\n");
}

// The walk's limits: a chain of as many links as the kernel follows in one name leads to the file
// it ends in, which is replaced with every link left as it was; one more link is refused, as is a
// name that ends in '/', "/." or "/.." (a folder's). The decoder's made-up name that is a dangling
// link exists already: it is neither followed nor replaced.
TEST(conversion, the_walk_s_limits) {
  temp_dir dir;
  const bytes wav = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  const bytes records = reference_convert(wav).output.value();
  write_file(dir / "in.wav", wav);
  for (const int links : {40, 41}) {
    write_file(dir / "target.gsm", {1, 2, 3});
    for (int i = 1; i <= links; ++i) {
      const std::string next = i == links ? "target.gsm" : "l" + std::to_string(i + 1) + ".gsm";
      std::filesystem::remove(dir / ("l" + std::to_string(i) + ".gsm"));
      ASSERT_EQ(symlink(next.c_str(), (dir / ("l" + std::to_string(i) + ".gsm")).c_str()), 0);
    }
    run_result r = convert(dir, {"in.wav", "l1.gsm"});
    EXPECT_EQ(r.status, links == 40 ? 0 : 1) << links << "\n" << r.out;
    if (links == 41) {
      EXPECT_TRUE(r.out.ends_with("to: l1.gsm\n\n" + refused)) << r.out;
    }
    EXPECT_EQ(read_file(dir / "target.gsm"), links == 40 ? records : (bytes{1, 2, 3})) << links;
    EXPECT_EQ(link_target(dir / ("l" + std::to_string(links) + ".gsm")), "target.gsm") << links;
  }
  for (const char *folder_name : {"out.gsm/", "out.gsm/.", "out.gsm/.."}) {
    run_result slash = convert(dir, {"in.wav", folder_name});
    EXPECT_EQ(slash.out, names("in.wav", folder_name) + refused) << folder_name;
    EXPECT_EQ(slash.status, 1);
    EXPECT_FALSE(exists(dir / "out.gsm"));
  }
  run_result dot = convert(dir, {"in.wav/.", "dot.gsm"});
  EXPECT_EQ(dot.out, names("in.wav/.", "dot.gsm") + "Can't open infile!\n\n");
  EXPECT_FALSE(exists(dir / "dot.gsm"));
  ASSERT_EQ(convert(dir, {"in.wav", "rec.gsm"}).status, 0);
  ASSERT_EQ(symlink("nowhere/heard.wav", (dir / "rec.wav").c_str()), 0);
  run_result dangling = run_program({TUNSKEL_DECODE_BINARY, "rec.gsm"}, {.dir = dir.path.string()});
  EXPECT_TRUE(dangling.out.ends_with(
      "rec.wav exists already and is kept: to hear the records, give another name as the second "
      "argument (its own name would replace it)!\n\n"))
      << dangling.out;
  EXPECT_EQ(dangling.status, 1);
  EXPECT_EQ(link_target(dir / "rec.wav"), "nowhere/heard.wav");
  EXPECT_FALSE(exists(dir / "nowhere"));
}

// Records and messages in one file would overwrite each other, and in one pipe interleave.
TEST(conversion, standard_output_as_the_output_is_refused) {
  temp_dir dir;
  write_file(dir / "in.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
  run_result piped = convert(dir, {"in.wav", "/dev/./stdout"});
  EXPECT_EQ(piped.out, names("in.wav", "/dev/./stdout") + refused);
  EXPECT_EQ(piped.status, 1);
  run_program({"sh", "-c", "\"$0\" in.wav /dev/./stdout > messages; echo $? > status", tunskel},
              {.dir = dir.path.string()});
  const bytes messages = read_file(dir / "messages");
  EXPECT_EQ(std::string(messages.begin(), messages.end()),
            names("in.wav", "/dev/./stdout") + refused);
  EXPECT_EQ(read_file(dir / "status"), (bytes{'1', '\n'}));
  // A device is no such file: the null device as the output still converts, standard output
  // itself included.
  ASSERT_EQ(shell("'" + tunskel + "' in.wav /dev/./stdout > /dev/null", {.dir = dir.path.string()}),
            0);
  run_result to_null = convert(dir, {"in.wav", "/dev/./null"});
  EXPECT_EQ(to_null.status, 0) << to_null.out;
  EXPECT_TRUE(to_null.out.ends_with("%\rDone!\n\n"));
}

// The name is checked before the output is opened, and the opened output once more: a hard link
// to the input put in place of an old output in that moment is refused, and the input keeps every
// byte.
TEST(conversion, output_that_becomes_the_input_is_refused_when_opened) {
  temp_dir dir;
  const bytes wav = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  write_file(dir / "in.wav", wav);
  write_file(dir / "out.gsm", {1, 2, 3});
  const auto swap = [&] {
    std::filesystem::remove(dir / "out.gsm");
    EXPECT_EQ(link((dir / "in.wav").c_str(), (dir / "out.gsm").c_str()), 0);
  };
  run_result r =
      convert(dir, {"in.wav", "out.gsm"},
              {.pause = {.name = "out.gsm", .folder = dir.path.string(), .action = swap}});
  EXPECT_TRUE(r.paused);
  EXPECT_EQ(r.out, names("in.wav", "out.gsm") + "Infile and outfile are the same file!\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "in.wav"), wav);
  EXPECT_EQ(read_file(dir / "out.gsm"), wav);
}

// /dev/stdin and /dev/fd/N (here /dev/./fd/N, a name with an extension) lead to links that name
// open files rather than paths; they are opened as the system follows them, as the input and as the
// output.
TEST(conversion, names_of_open_files_convert) {
  temp_dir dir;
  const bytes wav = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  write_file(dir / "in.wav", wav);
  const run_options in_dir = {.dir = dir.path.string()};
  ASSERT_EQ(shell("'" + tunskel + "' in.wav /dev/./fd/3 3> out.gsm > messages", in_dir), 0);
  EXPECT_EQ(read_file(dir / "out.gsm"), reference_convert(wav).output);
  ASSERT_EQ(shell("'" TUNSKEL_DECODE_BINARY
                  "' /dev/stdin /dev/fd/3 < out.gsm 3> out.wav > messages",
                  in_dir),
            0);
  EXPECT_EQ(read_file(dir / "out.wav").size(), 44u + 10 * 320);
  // A file open under that name that no longer has a name of its own is no output.
  const run_result gone = run_program(
      {"sh", "-c", "exec 3> gone.gsm && rm gone.gsm && exec \"$0\" in.wav /dev/fd/3", tunskel},
      {.dir = dir.path.string()});
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(gone.out.ends_with(refused)) << gone.out;
}

// Two file systems can give two files one inode number (here two fresh tmpfs mounts in a mount
// namespace of the test's own; USB sticks and network file systems do it too): such an output is
// neither the input nor the file standard output goes to.
TEST(conversion, equal_inode_numbers_on_two_file_systems) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a mount namespace needs root";
  temp_dir dir;
  const bytes wav = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  write_file(dir / "in.wav", wav);
  mkdir((dir / "A").c_str(), 0755);
  mkdir((dir / "B").c_str(), 0755);
  const std::string script =
      "mount -t tmpfs none A && mount -t tmpfs none B && cat in.wav > A/in.wav && : > A/log && "
      ": > B/out.gsm && : > B/new.gsm && stat -c %i A/in.wav B/out.gsm A/log B/new.gsm > inodes && "
      "\"$0\" A/in.wav B/out.gsm >> A/log; echo $? > status && "
      "\"$0\" A/in.wav B/new.gsm >> A/log; echo $? >> status && cp B/out.gsm B/new.gsm .";
  ASSERT_EQ(run_program({"unshare", "-m", "sh", "-c", script, tunskel}, {.dir = dir.path.string()})
                .status,
            0);
  const bytes inodes = read_file(dir / "inodes");
  std::istringstream numbers(std::string(inodes.begin(), inodes.end()));
  std::string in, out, log, made;
  numbers >> in >> out >> log >> made;
  ASSERT_EQ(in, out) << "the two file systems gave the input and the output different numbers";
  ASSERT_EQ(log, made)
      << "the two file systems gave the log and the second output different numbers";
  EXPECT_EQ(read_file(dir / "status"), (bytes{'0', '\n', '0', '\n'}));
  const bytes records = reference_convert(wav).output.value();
  EXPECT_EQ(read_file(dir / "out.gsm"), records);
  EXPECT_EQ(read_file(dir / "new.gsm"), records);
}
