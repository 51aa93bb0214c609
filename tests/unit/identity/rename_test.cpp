// Renaming the device: the dated backup, the refusals, and what a failure
// half-way leaves for the next start.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "identity/device_fileopen.h"
#include "tests/unit/identity/identity_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kOld = "RC010100000001";
constexpr const char* kNew = "RC020300000002";

class RenameTest : public IdentityTest {
 protected:
  void SetUp() override {
    // The base has to run first: it sets the root under which write_number() places the file.
    IdentityTest::SetUp();
    write_number(std::string(kOld) + "\n");
  }
  bool rebooted() const {
    for (const auto& call : tools.calls()) {
      // sudo and the command it runs are recorded as separate calls, so the bare name is the one
      // to look for.
      if (call == "reboot") return true;
    }
    return false;
  }
  std::string backup(const std::string& date) const {
    // The placeholder turns a missing backup into an ordinary mismatch that shows up in the
    // failure message.
    return rctest::read_file(back_dir() + "/" + kDeviceBackPrefix + date).value_or("<none>");
  }
};

TEST_F(RenameTest, KeepsTheOldFileAsADatedBackupWritesTheNewNumberAndReboots) {
  EXPECT_EQ(device_changename_back("202406011230", kNew), 0);
  EXPECT_EQ(rctest::read_file(id_file()), std::optional<std::string>(kNew));  // no newline
  EXPECT_EQ(backup("202406011230"), std::string(kOld) + "\n");
  EXPECT_TRUE(rebooted());
  EXPECT_FALSE(rctest::file_exists(id_file() + ".new"));
  // The next start reads the new number.
  EXPECT_EQ(device_inspect(), kNew);
}

TEST_F(RenameTest, ASecondRenameKeepsBothBackups) {
  ASSERT_EQ(device_changename_back("202406011230", kNew), 0);
  ASSERT_EQ(device_changename_back("202406021230", "RC030100000003"), 0);
  EXPECT_EQ(backup("202406011230"), std::string(kOld) + "\n");
  // The second backup has no newline because it is the file that the first rename wrote.
  EXPECT_EQ(backup("202406021230"), kNew);
  EXPECT_EQ(device_inspect(), "RC030100000003");
}

// Input is checked before anything is touched, which is why not even the backup directory may
// exist afterwards. The overlong number has 32 characters, and reading stops at 29, so the device
// would come back under a different number than the one requested.
TEST_F(RenameTest, RefusedInputChangesNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024/06/01", kNew},      // a "/" would put the backup elsewhere
      {"../../x", kNew},         //
      {"202406011230", ""},      // no number
      {"202406011230", "RC+1"},  // wildcards would widen the subscriptions
      {"202406011230", "RC01#"},
      {"202406011230", "RC0101\n0000"},
      {"202406011230", "RC010100000001234567890123456789"},  // longer than a number is read
      {nullptr, kNew},
      {"202406011230", nullptr},
  };
  for (const auto& [date, number] : cases) {
    // Building a std::string from a null pointer is undefined, hence the substitute text for the
    // two null rows.
    SCOPED_TRACE(std::string(date ? date : "(null)") + " / " + (number ? number : "(null)"));
    EXPECT_EQ(device_changename_back(date, number), -1);
    EXPECT_EQ(rctest::read_file(id_file()), std::string(kOld) + "\n");
    EXPECT_FALSE(fs::exists(back_dir()));
    EXPECT_FALSE(rebooted());
  }
  // What came from outside cannot forge a log line.
  EXPECT_TRUE(logged("[ERROR] 新设备号无效: RC0101\\n0000\n"));
}

// The result is 0 here as well, so 0 alone does not prove that a rename took place.
TEST_F(RenameTest, MissingNumberFileIsNothingToDo) {
  fs::remove(id_file());
  EXPECT_EQ(device_changename_back("202406011230", kNew), 0);
  EXPECT_TRUE(logged("[WARN] 设备文件不存在: " + id_file()));
  EXPECT_FALSE(rctest::file_exists(id_file()));
  EXPECT_FALSE(rebooted());
}

TEST_F(RenameTest, AFailureHalfWayLeavesANumberTheNextStartReads) {
  struct failure {
    const char* what;
    std::function<void()> arrange;
    const char* logged;
  };
  // A root so deep that the backup directory's path is refused.
  std::string deep = root.path();
  // Each name stays below the usual limit of 255, so the number file can still be created, but the
  // four levels add 1004 characters to the path.
  for (int i = 0; i < 4; ++i) deep += "/" + std::string(250, 'r');
  const failure failures[] = {
      {"backup directory path too long",
       [&] {
         // The number must be written again after the switch, because the one from the loop lies
         // under the old root.
         settings_set("paths", "root", deep);
         write_number(std::string(kOld) + "\n");
       },
       "[ERROR] 创建备份目录失败"},
      {"backup directory is a file",
       [&] { rctest::write_file(back_dir(), "a file where the directory belongs"); },
       "[WARN] 设备文件备份失败"},
      {"backup name taken by a directory",
       [&] { rctest::write_file(back_dir() + "/Deviceld.txt.202406011230/keep", "x"); },
       "[WARN] 设备文件备份失败"},
      {"new number cannot be written", [&] { rctest::write_file(id_file() + ".new/keep", "x"); },
       "[ERROR] 无法写入文件: "},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    // Must come before the clearing, which would otherwise work on the deep root that the first
    // case leaves set.
    settings_set("paths", "root", root.path());
    clear_identity_files();
    write_number(std::string(kOld) + "\n");
    f.arrange();
    EXPECT_EQ(device_changename_back("202406011230", kNew), -1);
    EXPECT_TRUE(logged(f.logged));
    EXPECT_FALSE(rebooted());
    EXPECT_EQ(rctest::read_file(id_file()), std::string(kOld) + "\n");
    EXPECT_EQ(device_inspect(), kOld);
  }
}

TEST_F(RenameTest, APowerCutBetweenTheStepsLeavesANumberTheNextStartRecovers) {
  // The old file already moved to its backup, the new one not yet in place.
  struct state {
    const char* what;
    std::optional<std::string> number_file;
    bool fresh_left;
  };
  const state states[] = {
      {"number file gone", std::nullopt, true},
      {"number file empty", "", false},
  };
  for (const auto& s : states) {
    SCOPED_TRACE(s.what);
    clear_identity_files();
    write_backup("202001010000", "RC099900000000\n");  // an older rename
    write_backup("202406011230", std::string(kOld) + "\n");
    if (s.number_file) write_number(*s.number_file);
    // The leftover holds the new number, but it must not be picked up: the device returns under
    // its old number, taken from the newest backup.
    if (s.fresh_left) rctest::write_file(id_file() + ".new", kNew);
    EXPECT_EQ(device_inspect(), kOld);
  }
}

TEST_F(RenameTest, BackupOnAnotherFileSystemIsCopiedAndTheSourceRemoved) {
  // The process id keeps test runs that overlap on one machine apart.
  const std::string shm = "/dev/shm/rcagent-rename-" + std::to_string(::getpid());
  fs::create_directories(shm);
  // The destructor also runs when the test is skipped or an assertion returns early, so nothing
  // stays behind in shared memory.
  struct cleanup {
    std::string dir;
    ~cleanup() { fs::remove_all(dir); }
  } remove_later{shm};
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(shm.c_str(), &a), 0);
  ASSERT_EQ(::stat(root.path().c_str(), &b), 0);
  // rename() cannot cross file systems. On a single one it would succeed and the copying path
  // would not be reached.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system here";

  fs::create_directories(fs::path(back_dir()).parent_path());
  fs::create_directory_symlink(shm, back_dir());
  EXPECT_EQ(device_changename_back("202406011230", kNew), 0);
  EXPECT_TRUE(logged("[WARN] rename()失败: " + id_file()));
  EXPECT_EQ(rctest::read_file(shm + "/Deviceld.txt.202406011230"), std::string(kOld) + "\n");
  EXPECT_EQ(rctest::read_file(id_file()), std::optional<std::string>(kNew));
  EXPECT_TRUE(rebooted());
}

TEST_F(RenameTest, ALongDateTextIsCutToAFileName) {
  const std::string date = "202406011230" + std::string(300, '0');
  EXPECT_EQ(device_changename_back(date.c_str(), kNew), 0);
  // The prefix takes 13 characters and the date text 312, together 325. Cut to 255, the name keeps
  // the prefix, the twelve date digits and 230 of the zeros.
  const std::string name = (std::string(kDeviceBackPrefix) + date).substr(0, 255);
  EXPECT_EQ(rctest::read_file(back_dir() + "/" + name), std::string(kOld) + "\n");
}

TEST_F(RenameTest, AFailedRebootIsLoggedAndTheRenameStands) {
  tools.answer("reboot", "", 1);
  EXPECT_EQ(device_changename_back("202406011230", kNew), 0);
  EXPECT_TRUE(logged("[ERROR] reboot fail"));
  EXPECT_EQ(rctest::read_file(id_file()), std::optional<std::string>(kNew));
}

TEST_F(IdentityTest, DirectoryCreationRefusesLongPathsAndReportsFailures) {
  EXPECT_EQ(create_directory_if_not_exists(root / "/a/b/c"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(root / "/a/b/c"));
  EXPECT_EQ(create_directory_if_not_exists(root / "/a/b/c/"), 0);
  const std::string long_path = root.path() + "/" + std::string(1100, 'd');
  EXPECT_EQ(create_directory_if_not_exists(long_path), -1);
  EXPECT_TRUE(logged("[ERROR] 路径过长: "));
  // A plain file used as a parent makes the creation itself fail, unlike the long path, which is
  // refused for its length.
  rctest::write_file(root / "/file", "x");
  EXPECT_EQ(create_directory_if_not_exists(root / "/file/sub"), -1);
  EXPECT_TRUE(logged("[ERROR] 创建目录失败: " + root.path() + "/file/sub ("));
}

}  // namespace
