// The web phone of scripts/run --native-push in a real headless Chromium,
// driven over the DevTools protocol (tests/support/web_phone_driver.py): the
// page, as the phone in the vehicle's signaling room, decodes the camera's
// video; a key held in the page moves the tank's outputs in the GPIO trace,
// letting go parks them by the safety stop, and the heartbeat the page shows
// is what the board's inputs say. The page's screenshot is kept in the build tree
// (test-artifacts/web_phone.png).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "tests/support/test_support.h"

namespace {

// One output's value from a trace line: "<ns> pwmWrite 21 75".
struct trace_write {
  long long ns = 0;
  std::string output;  // "pwmWrite 21"
  long long value = 0;
};

std::vector<trace_write> trace_writes(const std::string& file) {
  std::vector<trace_write> out;
  for (const std::string& line : rctest::split_lines(rctest::read_file(file).value_or(""))) {
    std::istringstream in(line);
    trace_write w;
    std::string call;
    int pin = 0;
    if (!(in >> w.ns >> call >> pin >> w.value)) continue;
    if (call != "pwmWrite" && call != "softPwmWrite" && call != "digitalWrite") continue;
    w.output = call + " " + std::to_string(pin);
    out.push_back(w);
  }
  return out;
}

// The value of every output as of time `ns`.
std::map<std::string, long long> outputs_at(const std::vector<trace_write>& writes, long long ns) {
  std::map<std::string, long long> state;
  for (const trace_write& w : writes) {
    if (w.ns <= ns) state[w.output] = w.value;
  }
  return state;
}

long long json_number(const std::string& line, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("\"" + key + "\": (\\d+)"))) return -1;
  return std::stoll(m[1]);
}
std::string json_text(const std::string& line, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("\"" + key + "\": \"([^\"]*)\""))) return "";
  return m[1];
}

TEST(WebPhone, TheCameraPlaysKeysDriveReleaseParksAndTheHeartbeatIsTheBoards) {
  rctest::temp_root root;
  const std::string sim = root / "/sim";
  const std::string out = root / "/run.out";
  const pid_t script = rctest::spawn_child(
      {.argv = {"bash", std::string(RCAGENT_SOURCE_DIR) + "/scripts/run", "--binary",
                RCAGENT_BINARY, "--root", sim, "--no-browser", "--native-push"},
       .stdout_file = out,
       .own_group = true});
  ASSERT_GT(script, 0);
  // However the test ends, the script's whole group goes with it.
  struct group_guard {
    pid_t pid;
    ~group_guard() {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } guard{script};
  auto printed = [&] { return rctest::read_file(out).value_or(""); };
  ASSERT_TRUE(rctest::wait_until(
      [&] { return printed().find("vehicle ready") != std::string::npos; }, 60000))
      << printed();
  std::smatch m;
  const std::string text = printed();
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex(R"(web phone: (http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{32}))")))
      << text;
  const std::string url = m[1];
  // The board's inputs: 4.1 V on AIN0 and 4.3 V on AIN1 are 10.25 V and
  // 5.00 A in the heartbeat.
  rctest::write_file(sim + "/ads1115.inputs", "4.1 4.3 0 0\n");

  const std::string shot = root / "/web_phone.png";
  // A clip for the vehicle's speaker.
  const std::string clip = root / "/clip.mp3";
  ASSERT_EQ(command_run({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=0.5", "-c:a", "libmp3lame", "-y", clip},
                        {.timeout_ms = 60000})
                .status,
            0);
  const command_result r = command_run(
      {"/usr/bin/python3", std::string(RCAGENT_SOURCE_DIR) + "/tests/support/web_phone_driver.py",
       "--url", url, "--profile", root / "/profile", "--screenshot", shot, "--hold-ms", "1000",
       "--expect-v", "10.25", "--expect-i", "5.00", "--video", "--clip", clip},
      {.timeout_ms = 240000});
  ASSERT_EQ(r.status, 0) << r.output
                         << rctest::read_file(root / "/profile/chromium.err").value_or("");
  long long press = -1, release = -1;
  std::string hb, video, video_more;
  for (const std::string& line : rctest::split_lines(r.output)) {
    if (line.find("\"video\"") != std::string::npos) video = line;
    if (line.find("\"video_more\"") != std::string::npos) video_more = line;
    if (line.find("\"press\"") != std::string::npos) press = json_number(line, "mono_ns");
    if (line.find("\"release\"") != std::string::npos) release = json_number(line, "mono_ns");
    if (line.find("\"heartbeat\"") != std::string::npos) hb = line;
  }
  // The camera: the video element shows frames of the simulated camera
  // within 15 s of the page joining the room, and they keep coming.
  EXPECT_EQ(json_number(video, "width"), 1280) << r.output;
  EXPECT_LE(json_number(video, "after_ms"), 15000) << r.output;
  EXPECT_GT(json_number(video_more, "frames"), json_number(video, "frames")) << r.output;
  // The rate text of the vehicle's data channel.
  EXPECT_FALSE(json_text(video_more, "rate").empty()) << r.output;
  // The clip reached the vehicle whole and was played on its speaker.
  const auto clip_bytes = std::filesystem::file_size(clip);
  EXPECT_TRUE(rctest::wait_until(
      [&] {
        return rctest::agent_log_text(sim).find("libdatachannel: DataChannel MP3 EOF, playback " +
                                                std::to_string(clip_bytes) + " bytes") !=
               std::string::npos;
      },
      10000))
      << r.output;
  EXPECT_TRUE(rctest::wait_until(
      [&] {
        return rctest::agent_log_text(sim).find("libdatachannel: phone audio played") !=
               std::string::npos;
      },
      20000))
      << rctest::agent_log_text(sim);
  ASSERT_GT(press, 0) << r.output;
  ASSERT_GT(release, press) << r.output;

  // Pressed: some output leaves its resting value within 300 ms.
  std::vector<trace_write> writes;
  const auto rest = outputs_at(trace_writes(sim + "/gpio.trace"), press);
  ASSERT_FALSE(rest.empty());
  long long moved = -1;
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        writes = trace_writes(sim + "/gpio.trace");
        for (const trace_write& w : writes) {
          if (w.ns > press && w.ns < release && rest.count(w.output) &&
              rest.at(w.output) != w.value) {
            moved = w.ns;
            return true;
          }
        }
        return false;
      },
      5000));
  EXPECT_LE(moved - press, 300'000'000LL) << "moved after " << (moved - press) / 1000000 << " ms";

  // Released: every output back at rest within 600 ms (the page sends
  // nothing more; the agent's safety stop parks the tank).
  long long parked = -1;
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        writes = trace_writes(sim + "/gpio.trace");
        for (const trace_write& w : writes) {
          if (w.ns < release) continue;
          auto now = outputs_at(writes, w.ns);
          bool at_rest = true;
          for (const auto& [output, value] : rest) at_rest = at_rest && now[output] == value;
          if (at_rest) {
            parked = w.ns;
            return true;
          }
        }
        return false;
      },
      5000));
  EXPECT_LE(parked - release, 600'000'000LL)
      << "parked after " << (parked - release) / 1000000 << " ms";

  // The heartbeat the page shows is what the inputs file says.
  EXPECT_EQ(json_text(hb, "V"), "10.25") << hb;
  EXPECT_EQ(json_text(hb, "I"), "5.00") << hb;
  EXPECT_FALSE(json_text(hb, "version").empty()) << hb;

  // The screenshot, kept beside the test binaries.
  ASSERT_TRUE(std::filesystem::exists(shot));
  const auto keep = std::filesystem::path(RCAGENT_BINARY).parent_path() / "test-artifacts";
  std::filesystem::create_directories(keep);
  std::filesystem::copy_file(shot, keep / "web_phone.png",
                             std::filesystem::copy_options::overwrite_existing);

  // The script stops what it started (the web phone among them).
  ::kill(script, SIGTERM);
  const std::string stat = "/proc/" + std::to_string(script) + "/stat";
  EXPECT_TRUE(rctest::wait_until(
      [&] { return rctest::read_file(stat).value_or(") Z").find(") Z") != std::string::npos; },
      20000));
}

}  // namespace
