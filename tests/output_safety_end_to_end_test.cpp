// SPDX-License-Identifier: MIT
// Where an output name may lead when others can plant files: links, FIFOs and files planted by
// another user in a folder such as the system's temporary one, standard output given as the
// output, and a name that comes to lead to the input just before it is opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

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
  run_result r = run_program(as_nobody({"sh", "-c", command}), where);
  ASSERT_EQ(r.status, 0) << command;
}

std::string link_target(const std::string &name) {
  std::error_code error;
  return std::filesystem::read_symlink(name, error).string();
}

} // namespace

// What another user plants under the output's name in a sticky folder writable by all is never
// followed or written into, whatever the kernel's own protections are set to.
TEST(shared_folders, names_planted_by_another_user_are_refused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "planting files as another user needs root";
  temp_dir dir;
  const std::string spool = folder(dir, "spool", 01777);
  const bytes wav = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  write_file(spool + "/x.wav", wav);
  write_file(dir / "target", {1, 2, 3});
  const struct {
    const char *what;
    const char *command;
  } cases[] = {{"a link to a file", "ln -s ../target x.GSM"},
               {"a dangling link", "ln -s ../created x.GSM"},
               {"a FIFO", "mkfifo -m 666 x.GSM"},
               {"a file open to all", "printf abc > x.GSM && chmod 666 x.GSM"}};
  for (const auto &c : cases) {
    plant(spool, c.command);
    // Should the FIFO be opened after all, it has a reader, so the run does not hang.
    struct stat planted {};
    ASSERT_EQ(lstat((spool + "/x.GSM").c_str(), &planted), 0);
    const int reader =
        S_ISFIFO(planted.st_mode) ? open((spool + "/x.GSM").c_str(), O_RDONLY | O_NONBLOCK) : -1;
    run_result r = convert(dir, {"spool/x.wav"});
    EXPECT_EQ(r.out, names("spool/x.wav", "spool/x.GSM") + refused) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(read_file(dir / "target"), (bytes{1, 2, 3})) << c.what;
    EXPECT_FALSE(exists(dir / "created")) << c.what;
    struct stat st {};
    ASSERT_EQ(lstat((spool + "/x.GSM").c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_uid, 65534u) << c.what;
    if (S_ISLNK(st.st_mode))
      EXPECT_TRUE(link_target(spool + "/x.GSM").starts_with("../")) << c.what;
    else if (S_ISREG(st.st_mode))
      EXPECT_EQ(read_file(spool + "/x.GSM"), (bytes{'a', 'b', 'c'})) << c.what;
    else
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.what;
    if (reader >= 0) {
      char got = 0;
      EXPECT_LE(read(reader, &got, 1), 0) << c.what << ": records reached the planted FIFO";
      close(reader);
    }
    std::filesystem::remove(spool + "/x.GSM");
  }
}

// Names looked at are the names opened: what another user does between the look and the open (a
// link made where there was nothing, a folder of theirs replaced by a link) is refused too.
TEST(shared_folders, names_planted_while_the_output_is_opened_are_refused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "planting files as another user needs root";
  const struct {
    const char *before; // planted before the run, as nobody
    const char *during; // planted while it is paused before opening its output
  } cases[] = {{"true", "ln -s ../target x.GSM"},
               {"mkdir x.GSM", "rmdir x.GSM && ln -s ../target x.GSM"}};
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string spool = folder(dir, "spool", 01777);
    write_file(spool + "/x.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
    write_file(dir / "target", {1, 2, 3});
    plant(spool, c.before);
    const std::string marker = spool + "/x.GSM.paused";
    std::thread planter([&] {
      for (int i = 0; i < 10000 && !exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      plant(spool, c.during);
      std::filesystem::remove(marker);
    });
    run_result r = convert(dir, {"spool/x.wav"},
                           {std::string("LD_PRELOAD=") + FAULT_SHIM, "PAUSE_CREATE=x.GSM"});
    planter.join();
    EXPECT_EQ(r.out, names("spool/x.wav", "spool/x.GSM") + refused) << c.during;
    EXPECT_EQ(r.status, 1) << c.during;
    EXPECT_EQ(read_file(dir / "target"), (bytes{1, 2, 3})) << c.during;
  }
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
    bool run_as_nobody; // the conversion too
  } cases[] = {
      {"another user's link, not sticky", "ln -s ../target x.GSM", 0777, 0, 0, false},
      {"another user's link, not writable by all", "ln -s ../target x.GSM", 01770, 0, nobody,
       false},
      {"the folder owner's link", "ln -s ../target x.GSM", 01777, nobody, nobody, false},
      {"the folder owner's file", "printf abc > x.GSM && chmod 666 x.GSM", 01777, nobody, nobody,
       false},
      {"one's own link", "root:ln -s ../target x.GSM", 01777, 0, 0, false},
      {"one's own link, not the folder owner", "ln -s ../target x.GSM", 01777, 0, 0, true},
      {"one's own old output", "root:printf abc > x.GSM", 01777, 0, 0, false},
      {"nothing there yet", "root:true", 01777, 0, 0, false},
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
      ASSERT_EQ(run_program({"sh", "-c", command.substr(5)}, where).status, 0);
    else
      plant(where, command);
    run_result r = c.run_as_nobody
                       ? run_program(as_nobody({tunskel, name + "/x.wav"}), dir.path.string())
                       : convert(dir, {name + "/x.wav"});
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
    const bool through_link = command.find("ln -s") != std::string::npos;
    EXPECT_EQ(read_file(through_link ? dir / "target" : where + "/x.GSM"), records) << c.what;
  }
}

// Records and messages in one file would overwrite each other, and in one pipe interleave.
TEST(conversion, standard_output_as_the_output_is_refused) {
  temp_dir dir;
  write_file(dir / "in.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
  run_result piped = convert(dir, {"in.wav", "/dev/./stdout"});
  EXPECT_EQ(piped.out, names("in.wav", "/dev/./stdout") + refused);
  EXPECT_EQ(piped.status, 1);
  run_program({"sh", "-c", "\"$0\" in.wav /dev/./stdout > messages; echo $? > status", tunskel},
              dir.path.string());
  const bytes messages = read_file(dir / "messages");
  EXPECT_EQ(std::string(messages.begin(), messages.end()),
            names("in.wav", "/dev/./stdout") + refused);
  EXPECT_EQ(read_file(dir / "status"), (bytes{'1', '\n'}));
  // A device is no such file: the null device as the output still converts, standard output
  // itself included.
  ASSERT_EQ(
      shell("cd '" + dir.path.string() + "' && '" + tunskel + "' in.wav /dev/./stdout > /dev/null"),
      0);
  run_result to_null = convert(dir, {"in.wav", "/dev/./null"});
  EXPECT_EQ(to_null.status, 0) << to_null.out;
  EXPECT_TRUE(to_null.out.ends_with("%\rDone!\n\n"));
}

// The name is checked before the output is created, and the opened output once more: a hard link
// to the input put in its place in that moment is refused, and the input keeps every byte.
TEST(conversion, output_that_becomes_the_input_is_refused_when_opened) {
  temp_dir dir;
  const bytes wav = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  write_file(dir / "in.wav", wav);
  const std::string marker = dir / "out.gsm.paused";
  std::thread swap([&] {
    for (int i = 0; i < 10000 && !exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(link((dir / "in.wav").c_str(), (dir / "out.gsm").c_str()), 0);
    std::filesystem::remove(marker);
  });
  run_result r = convert(dir, {"in.wav", "out.gsm"},
                         {std::string("LD_PRELOAD=") + FAULT_SHIM, "PAUSE_CREATE=out.gsm"});
  swap.join();
  EXPECT_EQ(r.out, names("in.wav", "out.gsm") + "Infile and outfile are the same file!\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "in.wav"), wav);
  EXPECT_EQ(read_file(dir / "out.gsm"), wav);
}
