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

}  // namespace
