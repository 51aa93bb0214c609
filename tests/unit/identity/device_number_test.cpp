// Reading the device number, the model decision and the topics.
#include <filesystem>
#include <thread>

#include "identity/device_fileopen.h"
#include "identity/testing.h"
#include "identity/type_code_table.h"
#include "platform/clock.h"
#include "rcagent_version.h"
#include "tests/unit/identity/identity_fixture.h"

namespace {

// Checks how a number read from a file becomes an identity: the number itself, the model chosen by
// its type code, and the MQTT topics built from both. Rows are written into a temporary root,
// start-up runs in its fixed order (number file first, topics second), and the outcome is read
// from the getters, g_device_type and the log. Other tests go below that path, to the type code
// table and the search for backups, or cover the waits at start-up and the version text. Number,
// model and topics outlive a single start, so loops that run start-up reset them between rows.
struct number_case {
  const char* what;
  std::string file;  // content of the number file
  std::string number;
  int device_type;  // 0: fallback identity
};

TEST_F(IdentityTest, NumberFilesGiveNumberModelAndTopics) {
  const number_case cases[] = {
      {"14 characters and a newline", "RC020300000001\n", "RC020300000001", 203},
      {"no newline", "RC020300000001", "RC020300000001", 203},
      {"only the first line counts", "RC010700000002\nRC020300000001\n", "RC010700000002", 107},
      {"code 0201 names no model", "RC020100000003\n", "RC020100000003", 0},
      {"unknown code", "RC099900000004\n", "RC099900000004", 0},
      {"too short for a code", "RC01\n", "RC01", 0},
      {"empty first line", "\n", "", 0},
      {"longer than 14: used whole", "RC0405000000051234567\n", "RC0405000000051234567", 405},
      {"longer than 29: the first 29", std::string(2, 'X') + "0502" + std::string(40, '7') + "\n",
       std::string(2, 'X') + "0502" + std::string(23, '7'), 502},
      {"MQTT wildcard in the number", "RC0101+0000006\n", "RC0101+0000006", 0},
      {"carriage return in the number", "RC010100000007\r\n", "RC010100000007\r", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    device_identity_reset();
    write_number(c.file);
    start_identity();
    EXPECT_EQ(device_id_function(), c.number);
    EXPECT_EQ(device_model_type(), c.device_type);
    const std::string topic_number = c.device_type == 0 ? "00000000000000" : c.number;
    EXPECT_EQ(device_fallback_identity(), c.device_type == 0);
    EXPECT_EQ(mqtt_topic_pure_number(), topic_number);
    EXPECT_EQ(mqtt_topic_app2dev_number(), "app2dev/" + topic_number);
    EXPECT_EQ(mqtt_topic_dev2app_number(), "dev2app/" + topic_number);
    EXPECT_EQ(mqtt_topic_ser2dev_number(), "ser2dev/" + topic_number);
    EXPECT_TRUE(logged("[INFO] 1:app2dev/" + topic_number + ",2:dev2app/" + topic_number +
                       ",3:" + topic_number + ",4:ser2dev/" + topic_number));
  }
  EXPECT_TRUE(logged("[ERROR] 没有找到设备号,尝试启用备用mqtt,topic进行改名"));
}

TEST_F(IdentityTest, EveryTypeCodeNamesItsModel) {
  const std::pair<const char*, int> codes[] = {
      {"0101", 101}, {"0102", 102}, {"0103", 103}, {"0104", 104}, {"0105", 105}, {"0106", 106},
      {"0107", 107}, {"0202", 202}, {"0203", 203}, {"0204", 204}, {"0206", 206}, {"0207", 207},
      {"0301", 301}, {"0302", 302}, {"0401", 401}, {"0404", 404}, {"0405", 405}, {"0406", 406},
      {"0403", 403}, {"0501", 501}, {"0502", 502},
  };
  for (const auto& [code, type] : codes) {
    SCOPED_TRACE(code);
    device_identity_reset();
    write_number(std::string("AB") + code + "00000001\n");
    start_identity();
    EXPECT_EQ(device_model_type(), type);
    EXPECT_FALSE(device_fallback_identity());
  }
  // The generic model line, and a model line always ends with the code.
  for (const char* code : {"0202", "0401", "0404", "0501"}) {
    EXPECT_TRUE(logged(std::string("[INFO] 使用型号") + code + "\n")) << code;
  }
  EXPECT_TRUE(logged("0203\n"));
  EXPECT_FALSE(logged("没有找到设备号"));
}

TEST(TypeCodeTable, HashesChainsAndMisses) {
  // ((('0'*32 + '1')*32 + '0')*32 + '1') mod 10
  EXPECT_EQ(hash("0101", 10), 1624625u % 10);
  auto t = createHashTable(1);  // one bucket: every key chains
  insert(t.get(), "0101", 1);
  insert(t.get(), "0102", 2);
  EXPECT_EQ(find(t.get(), "0101"), 1);
  EXPECT_EQ(find(t.get(), "0102"), 2);
  // A miss in a bucket that holds other keys must still give -1: sharing a bucket is not a match.
  EXPECT_EQ(find(t.get(), "0103"), -1);
  EXPECT_EQ(find(t.get(), ""), -1);
  EXPECT_EQ(type_code_table().buckets.size(), 10u);
  // 0201 has an entry although a number with that code gets the fallback identity, so being in the
  // table does not mean that a model exists.
  EXPECT_EQ(find(&type_code_table(), "0201"), 8);
  EXPECT_EQ(find(&type_code_table(), "0302"), 20);
  EXPECT_EQ(find(&type_code_table(), "0502"), 22);
  EXPECT_EQ(find(&type_code_table(), "9999"), -1);
}

struct backup_case {
  const char* what;
  std::optional<std::string> file;                           // nullopt: no number file
  std::vector<std::pair<std::string, std::string>> backups;  // date text, content
  std::string number;
};

TEST_F(IdentityTest, MissingOrEmptyNumberFileIsRecoveredFromTheNewestBackup) {
  const backup_case cases[] = {
      {"one dated backup", std::nullopt, {{"202401011200", "RC010200000009\n"}}, "RC010200000009"},
      {"the newer of two",
       std::nullopt,
       {{"202312311200", "RC010100000001\n"}, {"202401011200", "RC010200000002\n"}},
       "RC010200000002"},
      {"a suffix that is no date is never chosen",
       std::nullopt,
       {{"notadate", "RC010100000003\n"}, {"202001010000", "RC010300000004\n"}},
       "RC010300000004"},
      {"minutes count",
       std::nullopt,
       {{"202405051201", "RC010400000005\n"}, {"202405051200", "RC010100000006\n"}},
       "RC010400000005"},
      {"backup without newline",
       std::nullopt,
       {{"202401011200", "RC010500000007"}},
       "RC010500000007"},
      {"empty number file", "", {{"202401011200", "RC010600000008\n"}}, "RC010600000008"},
      {"the number file wins when it has a line",
       "RC010700000010\n",
       {{"209901011200", "RC010100000011\n"}},
       "RC010700000010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Backups left from an earlier row would compete with this one: 202405051201 from the fourth
    // row would beat 202401011200 in the fifth.
    clear_identity_files();
    // nullopt leaves no file at all, while an empty text creates one of zero length; both have to
    // lead to the backup.
    if (c.file) write_number(*c.file);
    for (const auto& [date, content] : c.backups) write_backup(date, content);
    EXPECT_EQ(device_inspect(), c.number);
  }
}

TEST_F(IdentityTest, NewestBackupIgnoresDirectoriesAndUndatedNames) {
  // Its date is later than that of the real backup, so it would be chosen if directories counted.
  std::filesystem::create_directories(back_dir() + "/Deviceld.txt.209912312359");
  write_backup("202101011200", "RC010100000001\n");
  rctest::write_file(back_dir() + "/nodot", "x");
  EXPECT_EQ(find_latest_file(back_dir()), std::optional<std::string>("Deviceld.txt.202101011200"));
  // The backup is returned as stored, newline included; device_inspect() is what cuts it to the
  // bare number.
  EXPECT_EQ(read_device_back_fail(), std::optional<std::string>("RC010100000001\n"));
  EXPECT_EQ(find_latest_file(root / "/nowhere"), std::nullopt);
  EXPECT_TRUE(logged("[WARN] 无法打开目录: " + root.path() + "/nowhere"));
}

TEST_F(IdentityTest, WithoutFileAndBackupStartUpWaitsUntilTheFileHoldsALine) {
  // The call blocks until a number can be read, so it needs its own thread while the test changes
  // the file underneath it.
  std::thread reader([&] { ASSERT_EQ(device_id_file_init(), 0); });
  ASSERT_TRUE(rctest::wait_until([&] { return logged("打开失败，等待中..."); }, 5000));
  EXPECT_TRUE(logged("[INFO] 文件 " + id_file() + " 打开失败，等待中..."));
  write_number("");
  ASSERT_TRUE(rctest::wait_until([&] { return logged("[INFO] 文件为空，等待中..."); }, 5000));
  write_number("RC010100000042\n");
  // Joining first guarantees that the number has been stored before the checks below read it.
  reader.join();
  EXPECT_STREQ(device_id_function(), "RC010100000042");
  EXPECT_TRUE(logged("[WARN] 未找到任何备份文件"));
  EXPECT_TRUE(logged("[INFO] 读取到文件内容: RC010100000042"));
}

TEST_F(IdentityTest, TopicsWaitForTheConfiguredPauseAfterTheModelDecision) {
  settings_set("identity", "topic_wait_ms", "400");
  write_number("RC010100000001\n");
  ASSERT_EQ(device_id_file_init(), 0);
  // Taken after the file has been read, so that only the pause inside device_mqtt_topic_init() is
  // measured. The bound is a lower one because a loaded machine may take longer.
  const auto start = clock_mono_ms();
  ASSERT_EQ(device_mqtt_topic_init(), 0);
  EXPECT_GE(clock_mono_ms() - start, 400);
  // The decision comes before the pause, the topics after it.
  const std::string text = log();
  EXPECT_LT(text.find("开始初始化了"), text.find("判断成功了"));
  EXPECT_LT(text.find("判断成功了"), text.find("1:app2dev/"));
}

TEST_F(IdentityTest, VersionFileTextOrBuildVersion) {
  const std::string file = root / kVersionFile;
  EXPECT_STREQ(program_version(), RCAGENT_VERSION);
  rctest::write_file(file, "v2.3.1\nsecond line\n");
  const char* first = program_version();
  EXPECT_STREQ(first, "v2.3.1");
  rctest::write_file(file, "");
  EXPECT_STREQ(program_version(), "v2.3.1");  // an empty file keeps the last text
  rctest::write_file(file, std::string(40, '9') + "\n");
  EXPECT_EQ(std::string(program_version()), std::string(29, '9'));
  EXPECT_STREQ(first, "v2.3.1");  // a text handed out stays valid
  std::filesystem::remove(file);
  EXPECT_STREQ(program_version(), RCAGENT_VERSION);
}

}  // namespace
