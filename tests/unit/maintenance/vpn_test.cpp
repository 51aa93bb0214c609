// Message 2028: the VPN client is a recording stand-in that keeps every
// argument exactly as it arrived.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "maintenance/tailscale_deploy.h"
#include "platform/json.h"
#include "runtime/message_routes.h"
#include "runtime/testing.h"
#include "tests/unit/maintenance/maintenance_fixture.h"

namespace {

namespace fs = std::filesystem;
using rctest::http_reply;
using rctest::http_request;

// Every character a shell would act on.
const std::string kNastyKey =
    "tskey-auth-k1 'q' \"dq\" $(touch /tmp/rcagent-pwned) `id` ; rm -rf x $HOME";

// How the recorder shows a key file: readable by the agent alone, in a
// directory of its own, then the key.
const std::string kFileKey = "--auth-key=file:600 700 ";

class VpnTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    settings_set("maintenance", "vpn_node_name", "rc-maint");
    argv_file = root / "/tailscale.argv";
    bin = root / "/vpn-bin";
    recorder = bin + "/tailscale";
    // Records each call's arguments NUL-separated, one call per line, then
    // answers like the other stand-ins. A key file argument is recorded as
    // "--auth-key=file:" followed by the file's mode, its directory's mode
    // and its content, read while the call runs; its path goes to
    // <argv>.keyfiles.
    rctest::write_file(recorder,
                       "#!/bin/bash\nargs=()\nfor a in \"$@\"; do\n"
                       "  case \"$a\" in --auth-key=file:*) f=${a#--auth-key=file:}\n"
                       "    echo \"$f\" >> '" +
                           argv_file +
                           ".keyfiles'\n"
                           "    a=\"--auth-key=file:$(stat -c %a \"$f\") $(stat -c %a \"${f%/*}\") "
                           "$(cat \"$f\")\" ;;\n"
                           "  esac\n  args+=(\"$a\")\ndone\n"
                           "{ printf '%s\\0' \"${args[@]}\"; printf '\\n'; } >> '" +
                           argv_file +
                           "'\n"
                           "d='" +
                           tools.answer_dir +
                           "'\n"
                           "[ -f \"$d/tailscale.out\" ] && cat \"$d/tailscale.out\"\n"
                           "[ -f \"$d/tailscale.rc\" ] && exit \"$(cat \"$d/tailscale.rc\")\"\n"
                           "exit 0\n");
    ::chmod(recorder.c_str(), 0755);
    path_first(bin);
  }

  // The VPN client's calls, each as its exact argument list.
  std::vector<std::vector<std::string>> vpn_calls() const {
    std::vector<std::vector<std::string>> calls;
    // The first recorded call creates the file, so a missing file reads as no calls.
    const std::string text = rctest::read_file(argv_file).value_or("");
    std::size_t at = 0;
    while (at < text.size()) {
      // The length 2 is needed because the literal starts with a NUL and would otherwise count as
      // empty. A newline ends a record only straight after a NUL, so one in the middle of an
      // argument does not split the call.
      const std::size_t end = text.find("\0\n", at, 2);
      const std::string record =
          text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      std::vector<std::string> args;
      std::size_t p = 0;
      // The record stops before its last NUL, so the NULs left only separate arguments, and two in
      // a row keep an empty one: up, --authkey, an empty text, --hostname, rc-maint comes back as
      // five entries.
      for (std::size_t q; (q = record.find('\0', p)) != std::string::npos; p = q + 1) {
        args.push_back(record.substr(p, q - p));
      }
      args.push_back(record.substr(p));
      calls.push_back(args);
      // An unterminated record is the last one; going on would wrap npos + 2 round to 1 and read
      // the text again.
      if (end == std::string::npos) break;
      at = end + 2;
    }
    return calls;
  }

  // The parsed tree lives until the call returns, and only the integer result leaves.
  static int control(const std::string& body) {
    const cjson_ptr b = json_parse(body);
    return tailscale_control(b.get());
  }
  // Built through cJSON rather than by joining strings, so quotes in a key such as kNastyKey are
  // escaped and arrive unchanged.
  static std::string authkey(const std::string& key) {
    const cjson_ptr b(cJSON_CreateObject());
    cJSON_AddStringToObject(b.get(), "authkey", key.c_str());
    return json_print(b.get());
  }

  // Cases delete this file to start counting from zero calls.
  std::string argv_file;
  std::string bin;
  std::string recorder;
};

// A null body gives -1 and a body without a text under authkey gives -2, both before any tool is
// started.
TEST_F(VpnTest, BodiesThatAreRefused) {
  EXPECT_EQ(tailscale_control(nullptr), -1);
  EXPECT_TRUE(logged("[ERROR] tailscale_control: body is NULL"));
  // The array holds the word stop but is not a text, and the last body differs from the right name
  // only in one capital, so the lookup must respect case.
  for (const char* body : {R"({})", R"({"authkey":12345})", R"({"authkey":null})",
                           R"({"authkey":["stop"]})", R"({"authKey":"stop"})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(control(body), -2);
  }
  EXPECT_TRUE(logged("[ERROR] tailscale_control: authkey is missing or invalid"));
  EXPECT_TRUE(vpn_calls().empty());
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(VpnTest, LeavingAndJoiningAsTheStatusSays) {
  const struct {
    const char* what;
    std::string key;
    std::string output;
    int status;
    int systemctl_status;
    int result;
    std::vector<std::string> args;
    std::vector<std::string> logged;
  } cases[] = {
      {"stop",
       "stop",
       "line one\nline two\n",
       0,
       0,
       0,
       {"down"},
       {"[INFO] tailscale_control: Stopping Tailscale...", "[INFO] tailscale output: line one",
        "[INFO] tailscale output: line two",
        "[INFO] tailscale_control: Tailscale stopped successfully"}},
      {"stop refused",
       "stop",
       "not running\n",
       1,
       0,
       -3,
       {"down"},
       {"[WARN] tailscale_control: Failed to stop Tailscale, ret=1"}},
      {"join",
       "tskey-auth-abc",
       "Success.\n",
       0,
       0,
       0,
       {"up", kFileKey + "tskey-auth-abc", "--hostname", "rc-maint"},
       {"[INFO] tailscale_control: Starting Tailscale...", "[INFO] tailscale up output: Success.",
        "[INFO] tailscale_control: Tailscale started successfully"}},
      {"join with shell metacharacters",
       kNastyKey,
       "",
       0,
       0,
       0,
       {"up", kFileKey + kNastyKey, "--hostname", "rc-maint"},
       {}},
      {"STOP is a key, not the word",
       "STOP",
       "",
       0,
       0,
       0,
       {"up", kFileKey + "STOP", "--hostname", "rc-maint"},
       {}},
      {"an empty key goes to the join unchanged",
       "",
       "",
       0,
       0,
       0,
       {"up", "--auth-key=", "--hostname", "rc-maint"},
       {}},
      {"join refused, the client repeating the key",
       kNastyKey,
       "backend error: invalid key " + kNastyKey + "\n",
       1,
       0,
       -5,
       {"up", kFileKey + kNastyKey, "--hostname", "rc-maint"},
       {"[INFO] tailscale up output: backend error: invalid key ***",
        "[WARN] tailscale_control: Failed to start Tailscale, ret=1"}},
      {"daemon start fails: the join is tried anyway",
       "tskey-x",
       "",
       0,
       5,
       0,
       {"up", kFileKey + "tskey-x", "--hostname", "rc-maint"},
       {"[WARN] tailscale_control: start tailscaled service failed, ret=5"}},
      {"long output lines are cut",
       "stop",
       std::string(300, 'o') + "\n",
       0,
       0,
       0,
       {"down"},
       {"[INFO] tailscale output: " + std::string(255, 'o') + "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(argv_file);
    fs::remove(tools.log);
    tools.answer("tailscale", c.output, c.status);
    tools.answer("systemctl", "", c.systemctl_status);
    const std::size_t from = log().size();

    EXPECT_EQ(control(authkey(c.key)), c.result);

    const auto calls = vpn_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], c.args);
    // The key was on no command line, and its file is gone after the call.
    for (const std::string& line : tools.calls()) {
      if (c.key.size() > 2) {
        EXPECT_EQ(line.find(c.key), std::string::npos) << line;
      }
    }
    for (const std::string& f :
         rctest::split_lines(rctest::read_file(argv_file + ".keyfiles").value_or(""))) {
      EXPECT_EQ(f.rfind(root.path(), 0), 0u) << f;
      EXPECT_FALSE(rctest::file_exists(f)) << f;
    }
    fs::remove(argv_file + ".keyfiles");
    const std::string text = log().substr(from);
    for (const auto& line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << line;
    if (c.key != "stop" && !c.key.empty()) {
      EXPECT_EQ(text.find(c.key), std::string::npos) << "the key reached the log";
      const auto calls_made = tools.calls();
      ASSERT_GE(calls_made.size(), 2u);
      EXPECT_EQ(calls_made[0], "sudo systemctl start tailscaled");
    }
  }
  // Nothing the key held was run.
  EXPECT_FALSE(rctest::file_exists("/tmp/rcagent-pwned"));
}

TEST_F(VpnTest, StopOnABoardWithoutTheClientFails) {
  // Drops the recorder's directory from PATH as well; 127 is the shell's status for a command not
  // found. The stop reports that as -3 and does not turn to installing.
  path_only(root / "/bare-bin", {"sudo"});
  EXPECT_EQ(control(R"({"authkey":"stop"})"), -3);
  EXPECT_TRUE(logged("[WARN] tailscale_control: Failed to stop Tailscale, ret=127"));
}

// The client missing: the vendor's signed repository is set up from the
// (local) package host over verified HTTPS and the package installed.
class VpnInstallTest : public VpnTest {
 protected:
  // The base SetUp puts the recorder on PATH, so path_only has to come after it to make the client
  // missing.
  void SetUp() override {
    VpnTest::SetUp();
    // ID and VERSION_CODENAME pick the key's address: debian and bookworm give
    // /stable/debian/bookworm.noarmor.gpg, the one target the handler below answers with 200.
    rctest::write_file(board("/etc/os-release"),
                       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"
                       "VERSION_CODENAME=bookworm\n");
    settings_set("maintenance", "vpn_package_host", server.host());
    server.set_handler([](const http_request& r) {
      if (r.target == "/stable/debian/bookworm.noarmor.gpg") {
        return http_reply{200, "KEYRING-BYTES", "application/octet-stream"};
      }
      return http_reply{404, "not found", "text/plain"};
    });
    path_only(root / "/bare-bin", {"sudo", "apt-get", "systemctl"});
  }
};

// Expects -5 and not -4: apt-get reports success, so the install counts as done and only the join
// fails.
TEST_F(VpnInstallTest, InstallsFromTheSignedRepositoryAndDisablesTheDaemon) {
  // The stand-in apt-get installs nothing, so the join itself cannot run.
  EXPECT_EQ(control(authkey("tskey-auth-abc")), -5);
  EXPECT_TRUE(logged("[INFO] tailscale_control: Tailscale not found. Installing..."));
  EXPECT_TRUE(logged("[INFO] tailscale_control: Tailscale installed successfully"));
  EXPECT_EQ(rctest::read_file(board("/usr/share/keyrings/tailscale-archive-keyring.gpg")),
            std::optional<std::string>("KEYRING-BYTES"));
  // The file lies under the test root, but its signed-by path has no root prefix, because apt
  // reads it as a path on the board.
  EXPECT_EQ(rctest::read_file(board("/etc/apt/sources.list.d/tailscale.list")),
            std::optional<std::string>(
                "deb [signed-by=/usr/share/keyrings/tailscale-archive-keyring.gpg] https://" +
                server.host() + "/stable/debian bookworm main\n"));
  const auto calls = tools.calls();
  // Each command shows up twice, once from sudo and once from the tool it ran. The order matters:
  // update before install, and the daemon disabled before it is started for the join.
  const std::vector<std::string> want = {"sudo apt-get update",
                                         "apt-get update",
                                         "sudo apt-get install -y tailscale",
                                         "apt-get install -y tailscale",
                                         "sudo systemctl disable tailscaled",
                                         "systemctl disable tailscaled",
                                         "sudo systemctl start tailscaled",
                                         "systemctl start tailscaled"};
  ASSERT_GE(calls.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + want.size()), want);
  EXPECT_FALSE(logged("tskey-auth-abc"));
}

TEST_F(VpnInstallTest, FailedInstallsEndWithMinusFour) {
  const struct {
    const char* what;
    const char* os_release;
    // Zero also marks the cases that must fail before apt-get could be the cause, where no keyring
    // may remain.
    int apt_status;
    const char* logged;
  } cases[] = {
      {"apt-get fails", "ID=debian\nVERSION_CODENAME=bookworm\n", 100,
       "[WARN] tailscale_control: Failed to install Tailscale, ret=100"},
      {"the repository has no key for this release", "ID=debian\nVERSION_CODENAME=trixie\n", 0,
       "[WARN] tailscale_control: Failed to install Tailscale, ret=-1"},
      {"an unknown distribution", "ID=\"de bian\"\nVERSION_CODENAME=x/../y\n", 0,
       "[WARN] tailscale_control: Failed to install Tailscale, ret=-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rctest::write_file(board("/etc/os-release"), c.os_release);
    tools.answer("apt-get", "", c.apt_status);
    // The first case does fetch the key, so without this its file would be taken for one left by
    // the next case.
    fs::remove(board("/usr/share/keyrings/tailscale-archive-keyring.gpg"));
    EXPECT_EQ(control(authkey("tskey-auth-abc")), -4);
    EXPECT_TRUE(logged(c.logged));
    // A key the repository did not give is not left behind.
    if (c.apt_status == 0) {
      EXPECT_FALSE(rctest::file_exists(board("/usr/share/keyrings/tailscale-archive-keyring.gpg")));
    }
  }
}

// A client that never answers (a key that waits for an interactive login)
// is ended at the time limit, and the step fails as the status says.
TEST_F(VpnTest, AClientCallPastItsLimitIsEndedAndFailsItsStep) {
  EXPECT_EQ(settings_int("maintenance", "vpn_command_timeout_s"), 120);
  EXPECT_EQ(settings_int("maintenance", "vpn_install_timeout_s"), 900);
  settings_set("maintenance", "vpn_command_timeout_s", "1");
  rctest::write_file(recorder, "#!/bin/bash\nexec sleep 60\n");
  ::chmod(recorder.c_str(), 0755);
  const struct {
    std::string body;
    int result;
    const char* timed_out;
    const char* failed;
  } cases[] = {
      {authkey(""), -5, "[WARN] tailscale_control: tailscale up timed out after 1 s",
       "[WARN] tailscale_control: Failed to start Tailscale, ret=137"},
      {authkey("stop"), -3, "[WARN] tailscale_control: tailscale down timed out after 1 s",
       "[WARN] tailscale_control: Failed to stop Tailscale, ret=137"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timed_out);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(control(c.body), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(logged(c.timed_out));
    EXPECT_TRUE(logged(c.failed));
  }
}

TEST_F(VpnTest, Message2028IsRoutedWithoutTheVerificationGate) {
  message_routes_clear();
  maintenance_routes_register();
  const auto route = message_route_find(2028);
  ASSERT_TRUE(route);
  EXPECT_FALSE(route->gated);
  const cjson_ptr body = json_parse(authkey(kNastyKey));
  // The handler only hands the request to the VPN worker.
  route->handler(body.get());
  ASSERT_TRUE(rctest::wait_until(
      [&] { return logged("[INFO] tailscale_control: Tailscale started successfully"); }, 10000));
  const auto calls = vpn_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][1], kFileKey + kNastyKey);
  message_routes_clear();
}

}  // namespace
