// The boot configuration check, the I2C bus on the simulated board's
// ADS1115 model, and the board temperature.
#include "sensors/sensors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/sim_i2c.h"
#include "runtime/mylog.h"
#include "sensors/testing.h"
#include "tests/support/agent_log.h"
#include "tests/support/test_support.h"

namespace {

class SensorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_reset();
    settings_set("paths", "root", root.path());
    ASSERT_EQ(mylog_init(), 0);
    sim_i2c_reset();
    sim_i2c_record(true);
    hardware_iic_close();
    tools_env.emplace(tools.env());
  }
  void TearDown() override {
    tools_env.reset();
    hardware_iic_close();
    sim_i2c_reset();
    mylog_shutdown();
    settings_reset();
  }
  bool logged(const std::string& text) const {
    return rctest::agent_log_text().find(text) != std::string::npos;
  }
  std::string boot_file() const { return root / kBootEnvFile; }
  // An empty ordinary file is enough for the bus to open; the transfers themselves are answered by
  // the simulation.
  void bus_present() const { rctest::write_file(root / kI2cBusDevice, ""); }
  // Looks for a recorded call that is exactly "reboot"; one with arguments would not match.
  bool rebooted() const {
    for (const auto& c : tools.calls()) {
      if (c == "reboot") return true;
    }
    return false;
  }

  // The order of these members matters: tools is built from root, and members are destroyed in
  // reverse order, so root goes last.
  rctest::temp_root root;
  rctest::standins tools{root};
  // Optional so that the changed environment can begin in SetUp and end in TearDown, before the
  // rest is taken down.
  std::optional<rctest::scoped_env> tools_env;
};

// A result of 10 means the overlay was already listed and after is ignored; 0 means the file was
// rewritten to after.
struct overlay_case {
  const char* what;
  std::string before;
  int result;
  std::string after;  // when the file was changed
};

// A fixed temporary name that earlier versions wrote through as root.
constexpr const char* kOldTmpFile = "/tmp/orangepiEnv.tmp";

// Names in the boot directory other than the file and its backup.
std::vector<std::string> strays(const std::string& boot_file) {
  // Full path strings are compared, which works because the directory is taken from boot_file
  // itself and so is spelled the same way.
  std::vector<std::string> out;
  const auto dir = std::filesystem::path(boot_file).parent_path();
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().string();
    if (name != boot_file && name != boot_file + ".bak") out.push_back(name);
  }
  return out;
}

TEST_F(SensorsTest, BootConfigurationGainsTheBusOverlayOnce) {
  // Names are compared whole between commas, so i2c2-m10 does not count as i2c2-m1. A value that
  // is empty or ends in a comma gets no extra comma: "usb1," becomes "usb1,i2c2-m1". Only the
  // edited line loses its carriage return; the line after it keeps its own.
  const overlay_case cases[] = {
      {"alone", "overlays=i2c2-m1\n", 10, ""},
      {"first item", "verbosity=1\noverlays=i2c2-m1,usb1\n", 10, ""},
      {"middle item", "overlays=usb1,i2c2-m1,uart3\n", 10, ""},
      {"last item", "overlays=usb1,i2c2-m1\nfdtfile=x.dtb\n", 10, ""},
      {"one other overlay", "verbosity=1\noverlays=usb1\nfdtfile=x.dtb\n", 0,
       "verbosity=1\noverlays=usb1,i2c2-m1\nfdtfile=x.dtb\n"},
      {"trailing comma", "overlays=usb1,\n", 0, "overlays=usb1,i2c2-m1\n"},
      {"empty value", "overlays=\n", 0, "overlays=i2c2-m1\n"},
      {"a longer name is another overlay", "overlays=i2c2-m10\n", 0, "overlays=i2c2-m10,i2c2-m1\n"},
      {"no overlay line", "verbosity=1\nconsole=serial\n", 0,
       "verbosity=1\nconsole=serial\noverlays=i2c2-m1\n"},
      {"no overlay line, no final newline", "console=serial", 0,
       "console=serial\noverlays=i2c2-m1\n"},
      {"empty file", "", 0, "overlays=i2c2-m1\n"},
      {"only the first overlay line counts", "overlays=usb1\nx=1\noverlays=i2c2-m1\n", 0,
       "overlays=usb1,i2c2-m1\nx=1\noverlays=i2c2-m1\n"},
      {"carriage return", "overlays=usb1\r\nx=1\r\n", 0, "overlays=usb1,i2c2-m1\nx=1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the backup of the previous case, so that cases with result 10 can show that none was
    // made.
    std::filesystem::remove(boot_file() + ".bak");
    rctest::write_file(boot_file(), c.before);
    EXPECT_EQ(hardware_iic_config(), c.result);
    if (c.result == 10) {
      EXPECT_EQ(rctest::read_file(boot_file()), c.before);  // byte for byte
      EXPECT_FALSE(rctest::file_exists(boot_file() + ".bak"));
    } else {
      EXPECT_EQ(rctest::read_file(boot_file()), c.after);
      EXPECT_EQ(rctest::read_file(boot_file() + ".bak"), c.before);
      EXPECT_FALSE(rctest::file_exists(root / kOldTmpFile));
      EXPECT_TRUE(strays(boot_file()).empty());
      EXPECT_TRUE(logged("[INFO] 文件更新完成！原文件已备份为" + boot_file() + ".bak"));
      // A second check finds it.
      EXPECT_EQ(hardware_iic_config(), 10);
    }
  }
  // Checked after the loop because each of these messages belongs to only some of the cases.
  EXPECT_TRUE(logged("[INFO] 目标overlay已存在，无需修改"));
  EXPECT_TRUE(logged("[INFO] 当前overlays值: usb1"));
  EXPECT_TRUE(logged("[INFO] 未找到overlays行，需要添加"));
}

TEST_F(SensorsTest, ALinkAtTheOldTemporaryPathChangesNothingAndTheModeIsKept) {
  const std::string victim = root / "/etc/shadow-like";
  rctest::write_file(victim, "secret\n");
  std::filesystem::create_directories(root / "/tmp");
  // A write through the link would land in its target. The unchanged target and the surviving link
  // show that the update did not go through this path.
  std::filesystem::create_symlink(victim, root / kOldTmpFile);
  rctest::write_file(boot_file(), "overlays=usb1\n");
  ::chmod(boot_file().c_str(), 0640);
  EXPECT_EQ(hardware_iic_config(), 0);
  EXPECT_EQ(rctest::read_file(boot_file()), std::string("overlays=usb1,i2c2-m1\n"));
  EXPECT_EQ(rctest::read_file(victim), std::string("secret\n"));
  EXPECT_TRUE(std::filesystem::is_symlink(root / kOldTmpFile));
  EXPECT_TRUE(strays(boot_file()).empty());
  struct stat st {};
  ASSERT_EQ(::stat(boot_file().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits, so the 0640 set above must survive
  // the rewrite.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(SensorsTest, MissingBootConfigurationIsReportedAndChangesNothing) {
  // This 1 does not stop start-up: hardware_iic_init still opens the bus when the boot
  // configuration is missing.
  EXPECT_EQ(hardware_iic_config(), 1);
  EXPECT_TRUE(logged("[WARN] 无法打开文件"));
  EXPECT_FALSE(rctest::file_exists(boot_file()));
}

TEST_F(SensorsTest, AFailedBackupLeavesTheBootConfigurationAlone) {
  rctest::write_file(boot_file(), "overlays=usb1\n");
  // The backup name leads into a directory that does not exist.
  std::filesystem::create_symlink(root / "/nowhere/boot.bak", boot_file() + ".bak");
  // Creating the backup through the dangling link fails. The backup comes before the edit, so the
  // check can give up with the original text untouched.
  EXPECT_EQ(hardware_iic_config(), 1);
  EXPECT_TRUE(logged("[INFO] 备份文件创建失败"));
  EXPECT_EQ(rctest::read_file(boot_file()), std::string("overlays=usb1\n"));
  EXPECT_FALSE(rctest::file_exists(root / kOldTmpFile));
}

TEST_F(SensorsTest, StartUpRebootsOnceTheOverlayHadToBeAdded) {
  rctest::write_file(boot_file(), "overlays=usb1\n");
  // With the bus present, the 1 below can only come from the reboot path, not from a failed open.
  bus_present();
  EXPECT_EQ(hardware_iic_init(), 1);
  EXPECT_TRUE(rebooted());
  EXPECT_TRUE(logged("[INFO] 重启成功"));
  // The bus was not opened: the agent ends while the board reboots.
  std::uint8_t b = 0;
  // Reading without an open bus returns 1 and logs an error.
  EXPECT_EQ(hardware_iic_read(kAds1115Addr, 0, &b, 1), 1);
  EXPECT_TRUE(logged("[ERROR] I2C 设备未初始化或已关闭。"));
}

TEST_F(SensorsTest, StartUpOpensTheBusWhenNothingHadToChange) {
  // The second value is the file's content, or nullopt for no file. The check returns 10 for the
  // first case and 1 for the second, and start-up goes on to open the bus after either.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"overlay listed", "overlays=i2c2-m1\n"},
      {"no boot configuration", std::nullopt},
  };
  for (const auto& [what, boot] : cases) {
    SCOPED_TRACE(what);
    // The previous pass left the bus open, so it is closed to make each case open it anew.
    hardware_iic_close();
    std::filesystem::remove(boot_file());
    if (boot) rctest::write_file(boot_file(), *boot);
    bus_present();
    EXPECT_EQ(hardware_iic_init(), 0);
    EXPECT_TRUE(logged("[INFO] I2C 设备 " + (root / kI2cBusDevice) + " 打开成功。"));
    EXPECT_FALSE(rebooted());
  }
}

TEST_F(SensorsTest, StartUpFailsWithoutABus) {
  // The overlay is already listed, so no reboot is due and the failure comes from the absent bus
  // device.
  rctest::write_file(boot_file(), "overlays=i2c2-m1\n");
  EXPECT_EQ(hardware_iic_init(), 1);
  EXPECT_TRUE(logged("[ERROR] 错误：无法打开 I2C 设备 " + (root / kI2cBusDevice)));
}

// Adds an open bus to the base fixture. The overlay is written as already listed, because
// otherwise hardware_iic_init would ask for a reboot and return 1.
class BusTest : public SensorsTest {
 protected:
  void SetUp() override {
    SensorsTest::SetUp();
    rctest::write_file(boot_file(), "overlays=i2c2-m1\n");
    bus_present();
    ASSERT_EQ(hardware_iic_init(), 0);
  }
};

TEST_F(BusTest, Ads1115ConvertsEachInputAgainstGround) {
  struct conversion {
    double volts;
    float expected;
  };
  // One step of the +-6.144 V range is 0.1875 mV; the converter truncates.
  const conversion cases[] = {
      {0.0, 0.0F},         {1.0, 0.9999375F}, {3.3, 3.3F},     {5.0, 5.0F},
      {6.144, 6.1438125F}, {7.5, 6.1438125F}, {-7.5, -6.144F}, {-1.0, -1.0F},
  };
  // For 1.0 V, 1.0 / 0.0001875 is 5333.33, truncated to 5333 steps, which is 0.9999375 V. Inputs
  // from 6.144 V up stop at step 32767, or 6.1438125 V, while -7.5 V stops at -32768, or -6.144 V.
  // The tolerance below is one step, which also covers rounded expectations such as 5.0, really
  // read as 4.999875.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volts);
    for (int ch = 0; ch < 4; ++ch) {
      // The other inputs hold other voltages: only AIN<ch> may count.
      for (int other = 0; other < 4; ++other) sim_i2c_set_ads1115_input(other, 0.25 * other + 0.1);
      sim_i2c_set_ads1115_input(ch, c.volts);
      EXPECT_NEAR(ads1115_read_channel(ch), c.expected, 0.0001875) << "AIN" << ch;
    }
  }
}

TEST_F(BusTest, Ads1115ReadIsOneConfigWriteAndOneConversionRead) {
  sim_i2c_set_ads1115_input(2, 1.5);
  EXPECT_NEAR(ads1115_read_channel(2), 1.5F, 0.0001875);
  const auto calls = sim_i2c_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, "select");
  EXPECT_EQ(calls[0].addr, 0x48u);
  EXPECT_EQ(calls[1].op, "write");
  // 0x01 addresses the configuration register, and the two bytes after it are the setting sent for
  // channel 2.
  EXPECT_EQ(calls[1].bytes, (std::vector<std::uint8_t>{0x01, 0xE1, 0x83}));
  EXPECT_EQ(calls[2].op, "write");
  // A write of the register number alone points the converter at register 0x00, the conversion
  // result, which the following two-byte read fetches.
  EXPECT_EQ(calls[2].bytes, (std::vector<std::uint8_t>{0x00}));
  EXPECT_EQ(calls[3].op, "read");
  EXPECT_EQ(calls[3].bytes.size(), 2u);
  // The address stays selected for the next read.
  ads1115_read_channel(0);
  // The second reading adds only three calls, two writes and a read, because the select is
  // skipped: 4 + 3 = 7.
  EXPECT_EQ(sim_i2c_calls().size(), 7u);
  EXPECT_TRUE(logged("[INFO] I2C 地址设置为 0x48。"));
}

TEST_F(BusTest, InvalidChannelsNeverTouchTheBus) {
  for (int ch : {4, 5, -1, 100}) {
    SCOPED_TRACE(ch);
    // The channel is checked before any transfer, and -1 is returned as the error value.
    EXPECT_EQ(ads1115_read_channel(ch), -1.0F);
  }
  // Recording began before the bus was opened in SetUp, so the empty list also shows that opening
  // makes no recorded call.
  EXPECT_TRUE(sim_i2c_calls().empty());
  EXPECT_TRUE(logged("[WARN] ADS1115: 无效的通道号 4 (应为 0-3)。"));
}

TEST_F(BusTest, AnAbsentConverterReadsAsZero) {
  sim_i2c_set_ads1115_input(0, 3.0);
  sim_i2c_set_ads1115_present(false);
  // A failed transfer gives 0, unlike the -1 for a bad channel, so the value alone cannot be told
  // from a grounded input. Both log lines below appear because the read is still tried after the
  // configuration write fails.
  EXPECT_EQ(ads1115_read_channel(0), 0.0F);
  EXPECT_TRUE(logged("[ERROR] ADS1115: 写入寄存器 0x01 失败。"));
  EXPECT_TRUE(logged("[ERROR] ADS1115: 读取转换寄存器失败。"));
  EXPECT_TRUE(logged("[WARN] 错误：向设备 0x48 设置读取寄存器 0x00 失败。"));
}

TEST_F(BusTest, InputsComeFromTheInputsFileWhenOneIsSet) {
  const std::string file = root / "/ads1115.inputs";
  // The four numbers are the voltages of AIN0 to AIN3 in order, and they take the place of values
  // set through sim_i2c_set_ads1115_input.
  rctest::write_file(file, "11.5 0.5 2.25 6\n");
  settings_set("i2c", "sim_inputs_file", file);
  EXPECT_NEAR(ads1115_read_channel(0), 6.1438125F, 0.0001875);  // beyond the range
  EXPECT_NEAR(ads1115_read_channel(2), 2.25F, 0.0001875);
  // Rewriting the file is enough to change the next reading, with no new setting, so its contents
  // are not kept from the first read.
  rctest::write_file(file, "1.25 0 0 0\n");
  EXPECT_NEAR(ads1115_read_channel(0), 1.25F, 0.0001875);
}

TEST_F(BusTest, RegisterWritesAndReadsReachTheSelectedDevice) {
  sim_i2c_add_register_device(0x50);
  const std::uint8_t data[3] = {0xDE, 0xAD, 0x01};
  EXPECT_EQ(hardware_iic_write(0x50, 0x10, data, sizeof data), 0);
  std::uint8_t back[3] = {};
  // Reading from the same start register must return all three bytes in the order they were
  // written.
  EXPECT_EQ(hardware_iic_read(0x50, 0x10, back, sizeof back), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(back, back + 3), std::vector<std::uint8_t>(data, data + 3));
  // Nobody answers at 0x51.
  EXPECT_EQ(hardware_iic_write(0x51, 0x10, data, 1), 1);
  EXPECT_TRUE(logged("[WARN] 错误：向设备 0x51 寄存器 0x10 写入数据失败。"));
  EXPECT_EQ(hardware_iic_read(0x51, 0x10, back, 2), 1);
}

TEST_F(BusTest, TwoThreadsOnTwoAddressesNeverInterleave) {
  sim_i2c_add_register_device(0x50);
  sim_i2c_add_register_device(0x51);
  std::atomic<int> mismatches{0};
  auto worker = [&](std::uint8_t addr) {
    for (int i = 0; i < 400; ++i) {
      // The first byte names the address, so data that reached the wrong device can be recognised.
      // The second changes each round and wraps after 255; the comparison uses the same cast, so
      // round 256 expects 0.
      const std::uint8_t data[2] = {addr, static_cast<std::uint8_t>(i)};
      std::uint8_t back[2] = {};
      if (hardware_iic_write(addr, 0x20, data, 2) != 0 ||
          hardware_iic_read(addr, 0x20, back, 2) != 0 || back[0] != addr ||
          back[1] != static_cast<std::uint8_t>(i)) {
        ++mismatches;
      }
    }
  };
  std::thread a(worker, 0x50);
  std::thread b(worker, 0x51);
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Every transfer went to the device whose data it carried.
  for (const auto& c : sim_i2c_calls()) {
    // Three bytes are the register number and two data bytes, so bytes[1] is the address the
    // worker put in. The one-byte writes that prepare a read carry no data and are skipped.
    if (c.op == "write" && c.bytes.size() == 3) {
      EXPECT_EQ(c.bytes[1], c.addr);
    }
  }
}

// The turret reads AIN2 every few milliseconds while the heartbeat reads
// AIN0 and AIN1: each conversion, from its configuration write to its
// result, belongs to the channel that asked for it.
TEST_F(BusTest, ConversionsOfTwoThreadsEachReadTheirOwnChannel) {
  // AIN0 and AIN1 differ by 0.1 V, a hundred times the 0.001 V tolerance used below, so a result
  // from the wrong channel stands out, while truncation loses less than 0.0002 V.
  const double inputs[4] = {3.0, 3.1, 2.0, 0.5};
  for (int ch = 0; ch < 4; ++ch) sim_i2c_set_ads1115_input(ch, inputs[ch]);
  std::atomic<bool> stop{false};
  // Atomic because the turret thread increments it while this thread runs its own loop.
  std::atomic<int> turret_wrong{0};
  std::thread turret([&] {
    while (!stop) {
      if (std::fabs(ads1115_read_channel(2) - 2.0F) > 0.001F) ++turret_wrong;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int wrong = 0;
  for (int i = 0; i < 20; ++i) {
    const float v0 = ads1115_read_channel(0);
    const float v1 = ads1115_read_channel(1);
    if (std::fabs(v0 - 3.0F) > 0.001F || std::fabs(v1 - 3.1F) > 0.001F) {
      ++wrong;
      // This failure does not leave the function, so the thread is still stopped and joined;
      // destroying a joinable std::thread would end the process.
      ADD_FAILURE() << "reading " << i << ": AIN0 " << v0 << " AIN1 " << v1;
    }
  }
  // Must be set before the join, as the turret loop ends only when it sees the flag.
  stop = true;
  turret.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(turret_wrong.load(), 0);
}

TEST_F(SensorsTest, TemperatureTextFromTheThermalFile) {
  // The file holds thousandths of a degree, shown with two decimals: 47250 gives 47.25 and 100
  // gives 0.10. Empty or non-numeric text counts as 0 and is still a successful reading.
  const std::pair<const char*, const char*> cases[] = {
      {"47250\n", "47.25°C"}, {"47250", "47.25°C"}, {"-5000\n", "-5.00°C"},
      {"100\n", "0.10°C"},    {"", "0.00°C"},       {"warm\n", "0.00°C"},
  };
  const std::string file = root / kThermalFile;
  for (const auto& [content, text] : cases) {
    SCOPED_TRACE(content);
    rctest::write_file(file, content);
    EXPECT_EQ(heat_tem(), 0);
    EXPECT_EQ(temperature_text(), text);
  }
  std::filesystem::remove(file);
  // Only a file that cannot be read returns 1; unusable content returned 0 above.
  EXPECT_EQ(heat_tem(), 1);
  EXPECT_EQ(temperature_text(), "0.00°C");  // the last reading stays
}

}  // namespace
