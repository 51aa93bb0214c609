// Sound device set-up: the profile set taught once, the card's modules
// registered through the sound server's pactl (a stand-in here).
#include <gtest/gtest.h>

#include <filesystem>

#include "audio/audio_config.h"
#include "audio/audioplay.h"
#include "platform/settings.h"
#include "runtime/message_routes.h"
#include "runtime/testing.h"
#include "tests/unit/audio/sound_bench.h"

namespace {

namespace fs = std::filesystem;

// Checks the sound set-up by its traces: the profile file it leaves, the argument lists pactl was
// run with, and the log. A test first puts the profile file or pactl's scripted answer in place,
// then calls the set-up code, then reads these back. Profile tests work on a file under the
// bench's temporary root, and module tests compare return code, log line and pactl calls row by
// row. The last test reaches the same registration twice, through audio_init and through the route
// for message 5.
class DeviceTest : public rctest::sound_bench {
 protected:
  void SetUp() override {
    sound_bench::SetUp();
    // These two values go in after the base set-up, so they are in force before a test body makes
    // its first call.
    settings_set("audio", "settle_ms", "0");
    settings_set("audio", "module_wait_ms", "0");
  }
  std::string profile() const { return root / kProfileSetFile; }
};

// The exact text the set-up must append, compared byte for byte, Chinese comment line included.
// The %f is expected in the file as it stands. The blank line before the block is not part of this
// constant; the test adds it.
const char* const kMapping =
    "# 为 Yundea 1076 USB 二合一设备添加配置\n"
    "[Mapping yundea-input]\n"
    "device-strings = hw:%f,0\n"
    "direction = input\n"
    "priority = 100\n"
    "channel-map = mono\n"
    "\n"
    "[Mapping yundea-output]\n"
    "device-strings = hw:%f,0\n"
    "direction = output\n"
    "priority = 100\n"
    "channel-map = left,right\n"
    "\n"
    "[Profile yundea-duplex]\n"
    "input-mappings = yundea-input\n"
    "output-mappings = yundea-output\n"
    "priority = 200\n";

TEST_F(DeviceTest, TheProfileSetIsAppendedOnceAndThenLeftAlone) {
  const std::string original = "[General]\nauto-profiles = yes\n";
  rctest::write_file(profile(), original);
  EXPECT_EQ(audio_config_init(), 0);
  // The original already ends in a newline, so the extra one makes an empty line between the old
  // content and the new block.
  EXPECT_EQ(rctest::read_file(profile()), original + "\n" + kMapping);
  EXPECT_TRUE(logged("[INFO] 未找到指定配置，正在追加到文件末尾..."));
  EXPECT_TRUE(logged("[INFO] 配置已成功追加。"));
  // Taken after the first call; the two later calls must find the block and write nothing, which
  // the single success message confirms as well.
  const auto once = rctest::read_file(profile());
  EXPECT_EQ(audio_config_init(), 0);
  EXPECT_EQ(audio_config_init(), 0);
  EXPECT_EQ(rctest::read_file(profile()), once);  // byte for byte
  EXPECT_EQ(count_logged("配置已成功追加。"), 1u);
}

TEST_F(DeviceTest, AProfileSetThatCannotBeReadOrWrittenFails) {
  EXPECT_EQ(audio_config_init(), 1);  // missing
  EXPECT_FALSE(rctest::file_exists(profile()));
  rctest::write_file(profile(), "x\n");
  // This replaces the whole mode with owner-read. Reading still works and "x" holds no mapping, so
  // the call gets as far as opening the file for writing and fails there.
  fs::permissions(profile(), fs::perms::owner_read);
  if (::geteuid() != 0) {  // root writes whatever the mode says
    EXPECT_EQ(audio_config_init(), 1);
    EXPECT_TRUE(logged("[ERROR] 无法打开配置文件进行写入"));
  }
}

TEST_F(DeviceTest, ModuleRegistration) {
  struct row {
    std::string pactl_out;
    int pactl_rc;
    int result;
    bool loads;
    const char* line;
  };
  // One scripted answer serves both the listing and the load within a row. The row with output 17
  // for hw:2,0 is therefore seen as registered and loads nothing, while the same module on hw:1,0
  // still leads to a load, whose reply is then quoted in the log. "Module exists" counts as
  // success despite exit code 1.
  const row rows[] = {
      {"", 0, 0, true, "[INFO] 喇叭 注册成功 (module-alsa-sink device=hw:2,0)\n"},
      {"24\n", 0, 0, true, "[INFO] 喇叭 注册成功 (module-alsa-sink device=hw:2,0), pactl: 24\n"},
      {"17\tmodule-alsa-sink\tdevice=hw:2,0 sink_name=x\n", 0, 0, false,
       "[INFO] 喇叭 已注册，跳过 (module-alsa-sink device=hw:2,0)\n"},
      // Loaded for another device: not ours.
      {"17\tmodule-alsa-sink\tdevice=hw:1,0\n", 0, 0, true,
       "[INFO] 喇叭 注册成功 (module-alsa-sink device=hw:2,0), pactl: "
       "17\\tmodule-alsa-sink\\tdevice=hw:1,0"},
      {"Failure: Module exists\n", 1, 0, true,
       "[INFO] 喇叭 已注册，跳过 (module-alsa-sink device=hw:2,0): Failure: Module exists\n"},
      {"Failure: No such entity\r\n\nsecond line\n", 1, -1, true,
       "[WARN] 喇叭 注册失败 (module-alsa-sink device=hw:2,0): exit=1, pactl: Failure: No such "
       "entity; second line\n"},
      {"", 3, -1, true,
       "[WARN] 喇叭 注册失败 (module-alsa-sink device=hw:2,0): exit=3, pactl 无输出\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    // Drops the calls of the previous row, so that argv[0] below is this row's listing.
    fs::remove(tools.log);
    tools.answer("pactl", r.pactl_out, r.pactl_rc);
    EXPECT_EQ(audio_wheat_init(), r.result);
    EXPECT_TRUE(logged(r.line)) << log_text();
    const auto argv = argv_of("pactl");
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv[0], (std::vector<std::string>{"pactl", "list", "modules", "short"}));
    // The size is tested first because a row that skips the load has the listing as its single
    // call.
    const bool loaded =
        argv.size() > 1 && argv[1] == std::vector<std::string>{"pactl", "load-module",
                                                               "module-alsa-sink", "device=hw:2,0"};
    EXPECT_EQ(loaded, r.loads);
  }
}

TEST_F(DeviceTest, StartUpAndMessage5RegisterSpeakerThenMicrophone) {
  EXPECT_EQ(audio_init(), 0);
  message_routes_clear();
  audio_routes_register();
  const auto route = message_route_find(5);
  ASSERT_TRUE(route.has_value());
  EXPECT_FALSE(route->gated);
  // The handler has to work without a body, since message 5 is delivered here with a null one.
  route->handler(nullptr);
  std::vector<std::string> loads;
  for (const auto& a : argv_of("pactl")) {
    if (a.at(1) == "load-module") loads.push_back(a.at(2));
  }
  // Two rounds of sink then source: the first pair comes from audio_init, the second from the
  // message. The scripted pactl does not report the first pair as loaded, so the second round
  // loads again.
  EXPECT_EQ(loads, (std::vector<std::string>{"module-alsa-sink", "module-alsa-source",
                                             "module-alsa-sink", "module-alsa-source"}));
  EXPECT_TRUE(logged("[INFO] 麦 注册成功 (module-alsa-source device=hw:2,0)"));
  message_routes_clear();
}

}  // namespace
