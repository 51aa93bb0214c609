// rcagent-phone against the real agent: a real broker, the real rcagent on
// the simulated board, and the real phone binary. What the vehicle did is
// read from its GPIO trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_runner.h"
#include "rcagent_version.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/test_support.h"

namespace {

// The same id goes into the agent's environment, the phone's --device option and the topic the
// listeners subscribe to, so all three meet on one device.
const std::string kDevice = "RC020200000001";  // a tank 0202
const std::string kAgentUser = "rcagt";
const std::string kAgentPassword = "agent-pw";
const std::string kPhoneUser = "phone";
const std::string kPhonePassword = "phone-pw";

// A child process with its standard output and error in a file.
class child {
 public:
  // Standard output and error share one file, so output() finds a message whichever stream carried
  // it. pid_ is set up from out_, so out_ must stay declared before it: members are initialised in
  // declaration order.
  child(const std::vector<std::string>& argv, std::string out_file)
      : out_(std::move(out_file)),
        pid_(rctest::spawn_child({.argv = argv, .stdout_file = out_, .stderr_file = out_})) {}
  // A failed ASSERT returns from the test early, so a child still running is killed and reaped
  // here. Once status_ is set the process has been reaped and its pid may belong to another
  // process, so it must not be signalled.
  ~child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would hold the same pid, and both destructors would try to kill and reap it.
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  // The exit status if the child ended within `timeout_ms`.
  std::optional<int> wait_exit(int timeout_ms) {
    // Polls without blocking. On a timeout the result is empty and the child runs on, so the
    // caller may wait again or leave the kill to the destructor.
    rctest::wait_until(
        [&] {
          int ws = 0;
          // A child can be reaped only once, so a stored status is kept and later calls return it
          // without another waitpid.
          if (!status_ && ::waitpid(pid_, &ws, WNOHANG) == pid_) {
            // A death by signal is mapped as a shell does it: SIGKILL (9) gives 137, which keeps
            // it apart from the small exit codes the tests expect.
            status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
          }
          return status_.has_value();
        },
        timeout_ms);
    return status_;
  }
  // Call this only before wait_exit has returned a status, while the pid still belongs to the
  // child.
  void signal(int sig) const { ::kill(pid_, sig); }
  std::string output() const { return rctest::read_file(out_).value_or(""); }
  // Searches everything written since the start, so a text that was already printed matches at
  // once.
  bool wait_output(const std::string& text, int timeout_ms) const {
    return rctest::wait_until([&] { return output().find(text) != std::string::npos; }, timeout_ms);
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// One line of the GPIO trace, split at its first space: "1500 pwmWrite 2 80" becomes ns 1500 and
// text "pwmWrite 2 80".
struct trace_entry {
  long long ns = 0;
  std::string text;  // the call and its arguments
};

// A real broker, the agent's environment pointing at it, and the phone's
// password file.
class PhoneTest : public ::testing::Test {
 protected:
  PhoneTest()
      : broker_(rctest::mqtt_users{{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}}) {
    // The port is known only once broker_ has been constructed, so the settings are written in the
    // body, before any test starts the agent.
    env_.write_settings({{"mqtt",
                          {{"port", std::to_string(broker_.port())},
                           {"username", kAgentUser},
                           {"password", kAgentPassword}}}});
    // The newline is not part of the password the broker knows, so the phone gets in only if it
    // drops the line end.
    rctest::write_file(env_.root / "/phone.pass", kPhonePassword + "\n");
  }

  // Not part of the constructor, because some tests need a device that stays silent. Waiting for
  // the connection line in the log keeps a test from sending commands before the agent has reached
  // the broker.
  void start_agent() {
    agent_.emplace(env_.settings, env_.env());
    ASSERT_TRUE(env_.wait_log("MQTT已连接", 30000)) << env_.log_text() << agent_->stderr_text();
  }

  // Builds the full argument list with the connection options first and the command after them. An
  // empty password_file selects the correct one written by the constructor.
  std::vector<std::string> phone(std::vector<std::string> command,
                                 const std::string& password_file = "") const {
    std::vector<std::string> argv = {
        RCAGENT_PHONE_BINARY,
        "--port",
        std::to_string(broker_.port()),
        "--user",
        kPhoneUser,
        "--password-file",
        password_file.empty() ? env_.root / "/phone.pass" : password_file,
        "--device",
        kDevice};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  // Runs the phone to its end; its exit status.
  int run_phone(const std::vector<std::string>& command, std::string* output = nullptr) {
    child c(phone(command), env_.root / "/phone.out");
    const auto status = c.wait_exit(20000);
    if (output != nullptr) *output = c.output();
    // -1 stands for a phone that did not end within 20 seconds. No real exit status is negative,
    // so it cannot pass for one; the child's destructor then kills the process.
    return status.value_or(-1);
  }

  std::vector<trace_entry> trace() const {
    std::vector<trace_entry> out;
    // A trace file that does not exist yet reads as empty, so polling may begin before the first
    // GPIO call.
    for (const auto& line : rctest::split_lines(rctest::read_file(env_.trace).value_or(""))) {
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      out.push_back({std::stoll(line.substr(0, space)), line.substr(space + 1)});
    }
    return out;
  }
  bool trace_has(const std::string& text) const {
    const auto t = trace();
    // Compares the whole call, so "pwmWrite 2 8" does not match "pwmWrite 2 80". The search covers
    // the trace from the agent's start, not just what followed the last command.
    return std::any_of(t.begin(), t.end(), [&](const trace_entry& e) { return e.text == text; });
  }
  bool wait_trace(const std::string& text, int timeout_ms) const {
    return rctest::wait_until([&] { return trace_has(text); }, timeout_ms);
  }

  // Members are destroyed in reverse order: the agent goes first, then the broker it talks to, and
  // last the environment holding their files.
  rctest::agent_env env_{kDevice};
  rctest::mqtt_broker broker_;
  std::optional<rctest::agent_process> agent_;
};

// The trace length before the drive is remembered so that start-up writes do not count. The test
// then waits for a park after the last drive write and checks number, order and timing on that one
// snapshot.
TEST_F(PhoneTest, DrivingKeepsTheTankMovingAndSilenceParksIt) {
  start_agent();
  const std::size_t before = trace().size();
  // Forward 60 is pin 2 (drive) 80 and pin 21 (turn) 75 on this tank.
  std::string out;
  ASSERT_EQ(run_phone({"drive", "forward", "60", "--count", "10"}, &out), 0) << out;
  EXPECT_NE(out.find("stopped after 10 messages"), std::string::npos) << out;
  std::vector<trace_entry> after;
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        const auto t = trace();
        // Refilled on each poll, so when the wait succeeds it holds the very trace that met the
        // condition, and the checks below read that. The offset stays valid because the trace only
        // grows.
        after.assign(t.begin() + static_cast<long>(before), t.end());
        const auto last = std::find_if(after.rbegin(), after.rend(), [](const trace_entry& e) {
          return e.text == "pwmWrite 2 80";
        });
        // base() of a reverse iterator points one past the element found, so the search begins
        // right after the last 80. If there is no 80 yet, it is the start of the range; the
        // assertion on last_drive below covers that case.
        return std::any_of(last.base(), after.end(),
                           [](const trace_entry& e) { return e.text == "pwmWrite 2 75"; });
      },
      5000));

  const auto drive_lines = std::count_if(
      after.begin(), after.end(), [](const trace_entry& e) { return e.text == "pwmWrite 2 80"; });
  // Ten messages give ten writes, although the value is the same each time.
  EXPECT_EQ(drive_lines, 10);
  // No park while the commands came; one park after them, about half a
  // second after the last (the safety stop's exact timing has its own tests).
  const auto last_drive = std::find_if(
      after.rbegin(), after.rend(), [](const trace_entry& e) { return e.text == "pwmWrite 2 80"; });
  const auto first_drive = std::find_if(
      after.begin(), after.end(), [](const trace_entry& e) { return e.text == "pwmWrite 2 80"; });
  ASSERT_NE(last_drive, after.rend());
  const auto park = std::find_if(last_drive.base(), after.end(),
                                 [](const trace_entry& e) { return e.text == "pwmWrite 2 75"; });
  ASSERT_NE(park, after.end());
  EXPECT_TRUE(std::none_of(first_drive, last_drive.base(),
                           [](const trace_entry& e) { return e.text == "pwmWrite 2 75"; }));
  // Nanoseconds to milliseconds: a park 480000000 ns after the last drive write gives 480, inside
  // the limits of 350 and 1500.
  const long long silence_ms = (park->ns - last_drive->ns) / 1000000;
  EXPECT_GE(silence_ms, 350);
  EXPECT_LE(silence_ms, 1500);
}

// A second client on the device's command topic gets its own copy of each message, so a row checks
// both the exact payload and what the agent did with it.
TEST_F(PhoneTest, EveryCommandLeavesAsTheAppSendsItAndTheVehicleActsOnIt) {
  start_agent();
  rctest::mqtt_test_client listener(broker_, kPhoneUser, kPhonePassword, {"app2dev/" + kDevice});
  // The subscription must stand before the first command, or that message could pass unseen.
  ASSERT_TRUE(listener.wait_ready());

  struct row {
    std::vector<std::string> command;
    std::string payload;
    std::string trace_line;  // what the tank does; "" for nothing to see
  };
  // Payloads are compared as text, so key order and number format count: the joystick's -1 must
  // not become -1.0. The raw row differs from the drive row before it only in its type, yet pin 21
  // gets 65 instead of 69, so its trace line cannot be mistaken for the earlier one.
  const row rows[] = {
      {{"pin", "22", "1"},
       R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":22,"val":1}}})",
       "digitalWrite 22 1"},
      {{"drive", "left", "60", "--once"},
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":3,"val":60},)"
       R"("pin_setctrl":{}}})",
       "pwmWrite 21 69"},
      {{"raw", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":3,"val":60},)"
               R"("pin_setctrl":{}}})"},
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":3,"val":60},)"
       R"("pin_setctrl":{}}})",
       "pwmWrite 21 65"},
      {{"steer", "right", "90", "--once"},
       R"({"head":{"message_type":6},"body":{"pwm_ctrl":{"type":0,"mode":4,"val":90},)"
       R"("pin_setctrl":{}}})",
       ""},
      {{"joystick", "0.5", "-1", "1"},
       R"({"head":{"message_type":7},"body":{"joystick_ctrl":{"x":0.5,"y":-1,"r":1}}})",
       ""},
      {{"reboot"}, R"({"head":{"message_type":2011},"body":{}})", ""},
      {{"refresh"}, R"({"head":{"message_type":2012},"body":{}})", ""},
  };
  for (const row& r : rows) {
    // Drops the previous row's message, so the single one expected below belongs to this command.
    listener.clear();
    std::string out;
    ASSERT_EQ(run_phone(r.command, &out), 0) << r.command[0] << ": " << out;
    ASSERT_TRUE(listener.wait_for([](const auto& m) { return !m.empty(); }, 10000)) << r.command[0];
    const auto got = listener.messages();
    ASSERT_EQ(got.size(), 1U) << r.command[0];
    EXPECT_EQ(got[0].payload, r.payload);
    if (!r.trace_line.empty()) {
      EXPECT_TRUE(wait_trace(r.trace_line, 5000)) << r.trace_line;
    }
  }
  ASSERT_TRUE(env_.wait_log("[INFO] 重启成功", 5000));
  // The refresh reached the browser's refresh (which finds no window here).
  ASSERT_TRUE(env_.wait_log("refresh_cam outcome=PENDING", 5000));
  const auto calls = env_.tools.calls();
  // The reboot shows up as a recorded tool call; the agent runs on and still handles the refresh
  // row after it.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "sudo reboot"), calls.end());
}

TEST_F(PhoneTest, WatchShowsOutputsAndHeartbeatsLive) {
  start_agent();
  // The watcher must be up before the drive below, since it is expected to report the changes as
  // they happen. Both pins rest at 75, the value the later changes start from and return to.
  child watch(phone({"watch", "--trace", env_.trace}), env_.root / "/watch.out");
  ASSERT_TRUE(watch.wait_output("outputs now: pwm 2=75 21=75", 10000)) << watch.output();
  ASSERT_TRUE(watch.wait_output("watching " + kDevice, 10000)) << watch.output();
  // Heartbeats come every three seconds.
  ASSERT_TRUE(watch.wait_output("heartbeat  V ", 15000)) << watch.output();

  ASSERT_EQ(run_phone({"drive", "backward", "60", "--count", "3"}), 0);
  ASSERT_TRUE(watch.wait_output("pwm 2: 75 -> 70", 10000)) << watch.output();
  ASSERT_TRUE(watch.wait_output("pwm 2: 70 -> 75", 10000)) << watch.output();
  watch.signal(SIGINT);
  // Status 0 means the phone handled SIGINT and ended by itself; dying from the signal would give
  // 128 + 2 = 130.
  EXPECT_EQ(watch.wait_exit(10000), 0);
}

// Separates two failures by exit status: 1 when the command was sent but no heartbeat came back, 2
// when the arguments were refused before anything was sent.
TEST_F(PhoneTest, ASilentDeviceIsToldAndOutOfRangeValuesNeverLeave) {
  // No agent: nothing beats on the device's topics.
  rctest::mqtt_test_client listener(broker_, kPhoneUser, kPhonePassword, {"app2dev/" + kDevice});
  ASSERT_TRUE(listener.wait_ready());
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"pin", "22", "1"},
        std::vector<std::string>{"drive", "forward", "60", "--count=3"}}) {
    std::string out;
    EXPECT_EQ(run_phone(command, &out), 1) << out;
    EXPECT_NE(out.find("no heartbeat from " + kDevice + " within 5 s"), std::string::npos) << out;
  }
  // What was sent still left.
  EXPECT_TRUE(listener.wait_for([](const auto& m) { return m.size() >= 4; }, 10000));
  // One message from the pin command and three from the drive with --count=3 make four.
  EXPECT_EQ(listener.messages().size(), 4U);

  // Cleared here so that the check for no messages at the end concerns just the refused commands
  // and --version.
  listener.clear();
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"drive", "forward", "150"},
        std::vector<std::string>{"pin", "22", "2"}, std::vector<std::string>{"pin", "999", "1"}}) {
    std::string out;
    EXPECT_EQ(run_phone(command, &out), 2) << out;
  }
  std::string out;
  EXPECT_EQ(run_phone({"--version"}, &out), 0);
  EXPECT_EQ(out, std::string("rcagent-phone ") + RCAGENT_VERSION + "\n");
  // The refused commands ended before connecting: nothing reached the broker.
  EXPECT_TRUE(listener.messages().empty());
}

TEST_F(PhoneTest, AWrongPasswordIsRefusedByTheBroker) {
  const std::string wrong = env_.root / "/wrong.pass";
  rctest::write_file(wrong, "not-the-password\n");
  // Uses child directly because run_phone has no way to pass another password file. No agent is
  // needed, as the broker turns the phone away.
  child c(phone({"reboot"}, wrong), env_.root / "/wrong.out");
  EXPECT_EQ(c.wait_exit(20000), 1);
  EXPECT_NE(c.output().find("refused the connection"), std::string::npos) << c.output();
}

// Keyboard driving in a real terminal: tmux runs the phone, keys are typed
// into it and the screen is read back.
class tmux_session {
 public:
  // The socket name carries the test's pid and no configuration file is read, so a tmux server the
  // user already runs is neither touched nor copied in its settings. The session is detached, with
  // a fixed size of 160 by 50 to give the phone's lines room. The tmux command returns at once
  // while its server keeps the pane running.
  explicit tmux_session(const std::string& command)
      : socket_("rcagent-test-" + std::to_string(::getpid())) {
    const auto r = command_run({"tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-s",
                                "phone", "-x", "160", "-y", "50", command},
                               {.timeout_ms = 10000});
    started_ = r.status == 0;
  }
  // Ends the server together with whatever still runs in the pane, such as the trailing sleep.
  ~tmux_session() { command_run({"tmux", "-L", socket_, "kill-server"}, {.timeout_ms = 10000}); }
  tmux_session(const tmux_session&) = delete;
  tmux_session& operator=(const tmux_session&) = delete;
  bool started() const { return started_; }
  // tmux reads names such as "Up" and "Left" as keys; a plain character such as "q" is typed as it
  // is.
  void keys(const std::string& key) const {
    command_run({"tmux", "-L", socket_, "send-keys", "-t", "phone", key}, {.timeout_ms = 10000});
  }
  std::string screen() const {
    // Captures just the visible part of the pane; lines that have scrolled off are not in the
    // result.
    return command_run({"tmux", "-L", socket_, "capture-pane", "-p", "-t", "phone"},
                       {.timeout_ms = 10000})
        .output;
  }
  bool wait_screen(const std::string& text, int timeout_ms) const {
    return rctest::wait_until([&] { return screen().find(text) != std::string::npos; }, timeout_ms);
  }

 private:
  std::string socket_;
  bool started_ = false;
};

// tmux hands the command to a shell as one string, so each argument is wrapped in single quotes. A
// quote inside closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Each key press is checked twice, on the phone's screen and in the vehicle's trace, before the
// next key is sent, so every step starts from a known stick position.
TEST_F(PhoneTest, ArrowKeysDriveAndQuittingLetsTheVehiclePark) {
  start_agent();
  std::string command;
  for (const auto& a : phone({"keys", "--trace", env_.trace})) command += shell_quote(a) + " ";
  // Keep the pane open after the phone ends, to read its last words.
  command += "; echo phone-ended; sleep 60";
  tmux_session tmux(command);
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.wait_screen("stick: stopped", 10000)) << tmux.screen();

  tmux.keys("Up");
  ASSERT_TRUE(tmux.wait_screen("stick: forward 60", 5000)) << tmux.screen();
  ASSERT_TRUE(wait_trace("pwmWrite 2 80", 5000));
  // The stick stays pushed: commands keep coming, so no park for a second.
  const std::size_t pushed = trace().size();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto t = trace();
  EXPECT_TRUE(std::none_of(t.begin() + static_cast<long>(pushed), t.end(),
                           [](const trace_entry& e) { return e.text == "pwmWrite 2 75"; }));
  ASSERT_TRUE(tmux.wait_screen("pwm 2: 75 -> 80", 5000)) << tmux.screen();

  tmux.keys("Left");
  ASSERT_TRUE(tmux.wait_screen("stick: forward 60, left 60", 5000)) << tmux.screen();
  ASSERT_TRUE(wait_trace("pwmWrite 21 70", 5000));
  // One press raises both pushed directions by 10. Pin 2 goes from 80 to 82, and waiting for that
  // write makes 82 the value the final park starts from.
  tmux.keys("+");
  ASSERT_TRUE(tmux.wait_screen("stick: forward 70, left 70", 5000)) << tmux.screen();
  ASSERT_TRUE(wait_trace("pwmWrite 2 82", 5000));

  tmux.keys("q");
  // The marker is printed only after the phone has ended, so the screen read next holds its final
  // output.
  ASSERT_TRUE(tmux.wait_screen("phone-ended", 10000)) << tmux.screen();
  const std::string screen = tmux.screen();
  EXPECT_NE(screen.find("stopped sending after"), std::string::npos) << screen;
  // The park, shown on the phone's screen as it happened.
  EXPECT_NE(screen.find("pwm 2: 82 -> 75"), std::string::npos) << screen;
  EXPECT_TRUE(trace_has("pwmWrite 2 75"));
}

}  // namespace
