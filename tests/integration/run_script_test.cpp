// scripts/run: the simulated vehicle gets its broker list and stream page
// from the local configuration service that the script starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "platform/command_runner.h"
#include "runtime/mylog.h"
#include "tests/support/test_support.h"

namespace {

// The script in a process group of its own, so that whatever it leaves
// behind can be ended with it.
class script_process {
 public:
  explicit script_process(std::vector<std::string> args, const std::string& out_file = "")
      : pid_(rctest::spawn_child(
            {.argv = std::move(args), .stdout_file = out_file, .own_group = true})) {}
  ~script_process() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    if (pid_ > 0 && !status_) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  std::optional<int> stop(int timeout_ms) {
    ::kill(pid_, SIGTERM);
    rctest::wait_until(
        [&] {
          int ws = 0;
          if (::waitpid(pid_, &ws, WNOHANG) == pid_) status_ = ws;
          return status_.has_value();
        },
        timeout_ms);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

TEST(RunScript, TheSimulatedVehicleFetchesItsConfigurationFromTheLocalService) {
  rctest::temp_root root;
  const std::string sim = root / "/sim";
  script_process script({"bash", std::string(RCAGENT_SOURCE_DIR) + "/scripts/run", "--binary",
                         RCAGENT_BINARY, "--root", sim, "--device", "RC020300000007",
                         "--no-browser"});
  ASSERT_GT(script.pid(), 0);

  const std::string log_dir = sim + kLogDirectory;
  auto log_text = [&] {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(log_dir, ec)) {
      all += rctest::read_file(e.path().string()).value_or("");
    }
    return all;
  };
  // The default pause of ten seconds before the topics comes first.
  ASSERT_TRUE(rctest::wait_until(
      [&] { return log_text().find("app init stage: runtime") != std::string::npos; }, 60000))
      << log_text();

  // The service the script started is the one in the agent's settings, and
  // it was asked for this device's document.
  const std::string settings = rctest::read_file(sim + "/rcagent.conf").value_or("");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(settings, m, std::regex(R"(config_host=127\.0\.0\.1:(\d+))")));
  const int port = std::stoi(m[1]);
  EXPECT_NE(settings.find("ca_file=" + sim + "/ca/ca.pem"), std::string::npos);
  const std::string requests = rctest::read_file(sim + "/config_service.log").value_or("");
  EXPECT_NE(requests.find("\"GET /device/getConfig?deviceNo=RC020300000007 HTTP/1.1\" 200"),
            std::string::npos)
      << requests;

  // The broker list is the script's mosquitto, the stream page the service's.
  const std::string log = log_text();
  EXPECT_NE(log.find("[INFO] http_mqtt_video_init success"), std::string::npos);
  EXPECT_NE(log.find("[INFO] mqtt服务器(1): 127.0.0.1\n"), std::string::npos) << log;
  EXPECT_NE(
      log.find("[INFO] 视频地址: https://127.0.0.1:" + std::to_string(port) + "/viewer?dev=\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;

  // Stopping the script ends the service with it.
  ASSERT_TRUE(script.stop(20000).has_value());
  EXPECT_FALSE(port_open(port));
}

TEST(RunScript, ThePrintedPhoneDrivesTheChosenModel) {
  rctest::temp_root root;
  const std::string sim = root / "/sim";
  const std::string out = root / "/run.out";
  script_process script({"bash", std::string(RCAGENT_SOURCE_DIR) + "/scripts/run", "--binary",
                         RCAGENT_BINARY, "--root", sim, "--model", "boat", "--no-browser"},
                        out);
  ASSERT_GT(script.pid(), 0);
  auto printed = [&] { return rctest::read_file(out).value_or(""); };
  ASSERT_TRUE(rctest::wait_until(
      [&] { return printed().find("vehicle ready") != std::string::npos; }, 60000))
      << printed();
  const std::string text = printed();
  EXPECT_NE(text.find("rcagent simulated vehicle: boat 0301"), std::string::npos) << text;
  EXPECT_NE(text.find("device number : RC030100000001"), std::string::npos) << text;
  // The phone named in the instructions is the one beside the agent, with
  // this vehicle's broker and login.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      text, m,
      std::regex(R"((\S*rcagent-phone) --port (\d+) --user phone --password-file (\S+) )"
                 R"(--device RC030100000001)")))
      << text;
  EXPECT_EQ(m[1].str(),
            (std::filesystem::path(RCAGENT_BINARY).parent_path() / "rcagent-phone").string());
  EXPECT_NE(text.find(sim + "/phone keys --trace " + sim + "/gpio.trace"), std::string::npos);

  // The printed short form drives the boat: forward 60 is 85 on pin 21 and
  // 71 on pin 2.
  const command_result r = command_run({sim + "/phone", "drive", "forward", "60", "--count", "3"},
                                       {.timeout_ms = 20000});
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        const std::string trace = rctest::read_file(sim + "/gpio.trace").value_or("");
        return trace.find("pwmWrite 21 85") != std::string::npos &&
               trace.find("pwmWrite 2 71") != std::string::npos;
      },
      5000));
  ASSERT_TRUE(script.stop(20000).has_value());
}

TEST(RunScript, ModelsAreListedAndAnUnknownOneIsRefused) {
  const command_result list =
      command_run({"bash", std::string(RCAGENT_SOURCE_DIR) + "/scripts/run", "--model", "list"},
                  {.timeout_ms = 20000});
  EXPECT_EQ(list.status, 0);
  for (const char* line : {"tank       0202", "car        0101", "boat       0301"}) {
    EXPECT_NE(list.output.find(line), std::string::npos) << list.output;
  }
  const command_result unknown =
      command_run({"bash", std::string(RCAGENT_SOURCE_DIR) + "/scripts/run", "--model", "zeppelin"},
                  {.timeout_ms = 20000});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.output.find("unknown model: zeppelin"), std::string::npos);
}

// The serial models in scripts/run: a simulated controller answers on a
// pseudo-terminal at the agent's serial port and writes what it was sent,
// decoded, into serial.trace.
class serial_vehicle {
 public:
  explicit serial_vehicle(const std::string& model)
      : sim_(root_ / "/sim"),
        out_(root_ / "/run.out"),
        script_({"bash", std::string(RCAGENT_SOURCE_DIR) + "/scripts/run", "--binary",
                 RCAGENT_BINARY, "--root", sim_, "--model", model, "--no-browser"},
                out_) {}
  bool wait_ready() {
    return rctest::wait_until([&] { return printed().find("vehicle ready") != std::string::npos; },
                              60000);
  }
  std::string printed() const { return rctest::read_file(out_).value_or(""); }
  std::string frames() const { return rctest::read_file(sim_ + "/serial.trace").value_or(""); }
  // Waits until each of `texts` is in serial.trace, in this order.
  bool wait_frames(const std::vector<std::string>& texts, int timeout_ms) const {
    return rctest::wait_until(
        [&] {
          const std::string f = frames();
          std::size_t at = 0;
          for (const std::string& t : texts) {
            at = f.find(t, at);
            if (at == std::string::npos) return false;
            at += t.size();
          }
          return true;
        },
        timeout_ms);
  }
  command_result phone(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {sim_ + "/phone"};
    argv.insert(argv.end(), args.begin(), args.end());
    return command_run(argv, {.timeout_ms = 20000});
  }
  std::string log() const { return rctest::agent_log_text(sim_); }
  const std::string& sim() const { return sim_; }
  std::optional<int> stop() { return script_.stop(20000); }

 private:
  rctest::temp_root root_;
  std::string sim_;
  std::string out_;
  script_process script_;
};

TEST(RunScriptSerial, TheRideOnCarsChassisRunsAndStopsWhenThePhoneStops) {
  serial_vehicle car("ride-on");
  ASSERT_TRUE(car.wait_ready()) << car.printed();
  EXPECT_NE(car.printed().find("a simulated ride-on controller"), std::string::npos);
  // The link came up on the simulated controller's port and its frames
  // keep it alive.
  EXPECT_TRUE(rctest::wait_until(
      [&] { return car.log().find("[INFO] 串口连接成功！") != std::string::npos; }, 20000))
      << car.log();
  const command_result r = car.phone({"drive", "forward", "60", "--count", "3"});
  ASSERT_EQ(r.status, 0) << r.output;
  // Run forward while driven, the four stops once the phone fell silent.
  EXPECT_TRUE(car.wait_frames(
      {"chassis: run forward (00 F1 FF)  running: forward", "chassis: stop backward (00 02 FF)",
       "chassis: stop forward (00 01 FF)  running: none", "chassis: stop left (00 03 FF)",
       "chassis: stop right (00 04 FF)"},
      10000))
      << car.frames();
  EXPECT_TRUE(car.stop().has_value());
}

TEST(RunScriptSerial, TheArmsChassisAndServosMove) {
  serial_vehicle arm("arm");
  ASSERT_TRUE(arm.wait_ready()) << arm.printed();
  // Start-up parks the six servos at 1500 us.
  EXPECT_TRUE(arm.wait_frames({"arm: servo 0 -> 1500 us in 500 ms (#000P1500T0500!)",
                               "arm: servo 5 -> 1500 us in 500 ms (#005P1500T0500!)"},
                              10000))
      << arm.frames();
  ASSERT_EQ(arm.phone({"drive", "forward", "1", "--count", "2"}).status, 0);
  ASSERT_EQ(arm.phone({"pin", "7", "1"}).status, 0);
  ASSERT_EQ(arm.phone({"drive", "23", "1700", "--once"}).status, 0);
  EXPECT_TRUE(arm.wait_frames(
      {"arm: chassis forward ($QJ!)", "arm: chassis stop ($TZ!)", "arm: release all servos ($DST!)",
       "arm: servo 0 -> 1560 us in 100 ms (#000P1560T0100!)",
       "arm: servo 2 -> 1700 us in 500 ms (#002P1700T0500!)  servos: "
       "1560 1500 1700 1500 1500 1500"},
      10000))
      << arm.frames();
  // The port was found at start-up: no failed opens.
  EXPECT_EQ(arm.log().find("arm0502: open"), std::string::npos) << arm.log();
  EXPECT_TRUE(arm.stop().has_value());
}

TEST(RunScriptSerial, TheTagPublishesTheModulesPositions) {
  serial_vehicle tag("tag");
  ASSERT_TRUE(tag.wait_ready()) << tag.printed();
  // The agent switched the module to continuous output.
  EXPECT_TRUE(tag.wait_frames({"tag: register 0x003B := 4 (continuous output)"}, 10000))
      << tag.frames();
  // The phone's watch shows the positions the vehicle publishes and the
  // frames the module sent.
  const std::string out = tag.sim() + "/watch.out";
  const pid_t watch = rctest::spawn_child(
      {.argv = {tag.sim() + "/phone", "watch", "--serial", tag.sim() + "/serial.trace"},
       .stdout_file = out});
  ASSERT_GT(watch, 0);
  const std::regex position(R"re(positioning 1  \{"id":(0|3),"resX":(\d+),"resY":(\d+)\})re");
  std::set<std::string> seen;
  const bool both = rctest::wait_until(
      [&] {
        const std::string text = rctest::read_file(out).value_or("");
        for (std::sregex_iterator it(text.begin(), text.end(), position), end; it != end; ++it) {
          // Tag 0 walks a circle of 2000 mm around (3000, 2000).
          if ((*it)[1] == "0") {
            const int x = std::stoi((*it)[2]);
            const int y = std::stoi((*it)[3]);
            EXPECT_TRUE(x >= 1000 && x <= 5000 && y <= 4000) << (*it)[0];
          }
          seen.insert((*it)[1]);
        }
        return seen.size() == 2 && text.find("tag: tag ") != std::string::npos;
      },
      15000);
  ::kill(watch, SIGTERM);
  ::waitpid(watch, nullptr, 0);
  EXPECT_TRUE(both) << rctest::read_file(out).value_or("");
  EXPECT_TRUE(tag.stop().has_value());
}

}  // namespace
