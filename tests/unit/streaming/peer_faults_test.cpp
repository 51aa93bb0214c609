// The peer session on the real media library when negotiation goes wrong:
// an answer that could not leave, floods of candidates for another session,
// outside text too long for a log line, and a session that may only go
// through a TURN relay (a real coturn on loopback).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim_camera.h"
#include "streaming/app_state.h"
#include "tests/support/aiortc_phone.h"
#include "tests/unit/streaming/push_fixture.h"

namespace {

constexpr int kFirstFrameMs = 10000 * rctest::kSanitizerSlowdown * rctest::kFirstFrameSlowdown;

class PeerFaults : public CameraPushTest {
 protected:
  std::size_t longest_log_line() const {
    std::size_t longest = 0;
    for (const auto& line : rctest::split_lines(log())) longest = std::max(longest, line.size());
    return longest;
  }
};

// The answer was made while no member id was known (the socket closed right
// after the offer came), so it could not be sent; the phone offers the same
// session again once the device is back in the room, and now gets it.
TEST_F(PeerFaults, ARepeatedOfferGetsTheAnswerThatCouldNotBeSent) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  std::optional<rctest::aiortc_phone> phone;
  bool answer_lost = false;
  for (int attempt = 1; attempt <= 5 && !answer_lost; ++attempt) {
    const int joined = count("webrtcpush: signaling memberId=");
    const int lost = count("libdatachannel: cannot send answer without memberId");
    const int applied = count("libdatachannel: applying offer mid=");
    phone.reset();
    phone.emplace(*server);
    ASSERT_GT(phone->send_offer(20000), 0);
    server->close(4000);
    ASSERT_TRUE(wait_count("libdatachannel: applying offer mid=", applied + 1, 10000)) << log();
    ASSERT_TRUE(wait_joined(joined + 1)) << log();
    // The close's peer reset runs before the offer is applied unless the
    // machine was slow: then the answer left, or the peer is gone. Again.
    answer_lost = count("libdatachannel: cannot send answer without memberId") > lost &&
                  rtc_client_is_active(webrtcpush_app()) == 1;
  }
  ASSERT_TRUE(answer_lost) << "the close never came before the answer";
  const int applied = count("libdatachannel: applying offer mid=");
  ASSERT_GT(phone->send_offer(1000), 0);
  EXPECT_TRUE(phone->wait_event("frame", 1, kFirstFrameMs)) << log();
  // The running peer answered; none was built again.
  EXPECT_EQ(count("libdatachannel: applying offer mid="), applied);
  EXPECT_GE(count("libdatachannel: SDP answer sent"), 1);
}

// Candidates of a session that never comes are kept only up to a bound
// (the newest), with one warning for the flood.
TEST_F(PeerFaults, CandidatesForAnotherSessionAreBounded) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  constexpr int kSent = 400;
  for (int i = 0; i < kSent; ++i) {
    server->send(R"({"candidate":"candidate:)" + std::to_string(i) +
                 R"( 1 udp 2122260223 192.0.2.1 )" + std::to_string(10000 + i) +
                 R"( typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"gone"})");
  }
  ASSERT_TRUE(
      wait_count("libdatachannel: queued remote ICE candidate for ufrag=gone", kSent, 20000));
  rctest::aiortc_phone phone(*server);
  ASSERT_GT(phone.send_offer(20000), 0);
  EXPECT_TRUE(phone.wait_event("frame", 1, kFirstFrameMs)) << log();
  const int discarded = count("libdatachannel: discard stale remote ICE candidate ufrag=gone");
  EXPECT_GT(discarded, 0);
  EXPECT_LE(discarded, 64);
  // One warning per 5 s, not one per dropped candidate (336 of them).
  const int warnings = count("libdatachannel: remote ICE candidate queue full");
  EXPECT_GE(warnings, 1) << log();
  EXPECT_LE(warnings, 5);
}

// Outside text of any length becomes a log line of sane length that still
// says how long the text was.
TEST_F(PeerFaults, LongOutsideTextIsCutInTheLog) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  const std::string mib(1024 * 1024, 'x');
  server->send(R"({"type":"id","message":")" + mib + "\"}");
  server->send(R"({"type":"offer","sdp":"v=0\r\na=)" + mib + "\"}");
  ASSERT_TRUE(wait_log("libdatachannel: SDP dump BEGIN:", 10000));
  ASSERT_TRUE(wait_count("webrtcpush: signaling memberId=", 2, 10000));
  EXPECT_LT(longest_log_line(), 10000u);
  EXPECT_TRUE(logged("... (1048576 bytes)")) << log().substr(0, 20000);
  EXPECT_TRUE(logged("... (" + std::to_string(mib.size() + 7) + " bytes)"));
}

// A phone's media closes when the next phone's offer replaces its peer: the
// line says what is open after the close.
TEST_F(PeerFaults, TrackClosedTellsWhatIsOpen) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  {
    rctest::aiortc_phone phone(*server, {"--audio"});
    ASSERT_GT(phone.send_offer(20000), 0);
    ASSERT_TRUE(phone.wait_event("frame", 1, kFirstFrameMs)) << log();
  }
  EXPECT_FALSE(logged("libdatachannel: track closed"));
  rctest::aiortc_phone next(*server);
  ASSERT_GT(next.send_offer(20000), 0);
  ASSERT_TRUE(next.wait_event("frame", 1, kFirstFrameMs)) << log();
  ASSERT_TRUE(wait_log("libdatachannel: track closed (", 5000)) << log();
  EXPECT_EQ(count("libdatachannel: track closed (video=0 audio=0)"), 1) << log();
  EXPECT_EQ(count("libdatachannel: track closed ("), 1);
}

// ---- a session through a TURN relay ----------------------------------------------------

// A port that is free for both UDP and TCP on loopback right now.
int free_port() {
  for (int tries = 0; tries < 50; ++tries) {
    const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(u);
      continue;
    }
    const int t = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool tcp_free = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(t);
    ::close(u);
    if (tcp_free) return ntohs(a.sin_port);
  }
  return -1;
}

bool udp_port_bound(int port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X ", port);
  const auto table = rctest::read_file("/proc/net/udp").value_or("");
  return table.find(std::string("0100007F") + hex) != std::string::npos;
}

// coturn on loopback as this test's own child: one user, long-term
// credentials, relaying to loopback peers, no daemon and no files outside
// `dir`.
class turn_server {
 public:
  turn_server(const std::string& dir, std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {
    port_ = free_port();
    log_ = dir + "/turn.log";
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--lt-cred-mech",
                                     "--user=" + user_ + ":" + password_,
                                     "--realm=rcagent.test",
                                     "--allow-loopback-peers",
                                     "--no-cli",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--userdb=" + dir + "/turndb",
                                     "--pidfile=" + dir + "/turn.pid",
                                     "--log-file=" + log_,
                                     "--simple-log",
                                     "--no-stdout-log",
                                     "--verbose"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp("turnserver", argv.data());
      ::_exit(127);
    }
  }
  ~turn_server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  turn_server(const turn_server&) = delete;
  turn_server& operator=(const turn_server&) = delete;

  bool ready(int timeout_ms) const {
    return port_ > 0 && pid_ > 0 &&
           rctest::wait_until([&] { return udp_port_bound(port_); }, timeout_ms);
  }
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return rctest::read_file(log_).value_or(""); }

 private:
  std::string user_, password_, log_;
  int port_ = -1;
  pid_t pid_ = -1;
};

// The device may only use relayed candidates; the phone, given the same
// TURN server, reaches the device's relay and decodes its video. Every STUN
// and TURN server of the list is handed to the media library (the STUN
// servers there are unreachable: the session does not depend on them).
TEST_F(PeerFaults, ARelayOnlySessionGoesThroughTheTurnServer) {
  turn_server turn(root.path(), "rcturn", "Rl4y-" + std::to_string(::getpid()));
  ASSERT_TRUE(turn.ready(10000)) << "turnserver did not start";
  settings_set("streaming", "ice_servers",
               "stun:127.0.0.1:9, stun:127.0.0.1:10, " + turn.url() + "?transport=udp, " +
                   turn.url() + "?transport=tcp");
  settings_set("streaming", "turn_user", "rcturn");
  settings_set("streaming", "turn_password", "Rl4y-" + std::to_string(::getpid()));
  settings_set("streaming", "ice_transport_policy", "relay");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  rctest::aiortc_phone phone(*server, {}, false, {},
                             {"PHONE_TURN_URL=" + turn.url(), "PHONE_TURN_USER=rcturn",
                              "PHONE_TURN_PASSWORD=Rl4y-" + std::to_string(::getpid())});
  ASSERT_GT(phone.send_offer(20000), 0);
  ASSERT_TRUE(phone.wait_event("frame", 1, 2 * kFirstFrameMs)) << log() << turn.log();
  ASSERT_TRUE(wait_log("libdatachannel: ICE selected local=[udp 127.0.0.1:", 10000)) << log();
  EXPECT_TRUE(logged(" typ relay] remote=[")) << log();
  // Nothing but relayed candidates left the device.
  int relayed = 0;
  for (const auto& line : rctest::split_lines(log())) {
    if (line.find("libdatachannel: local candidate mid=") == std::string::npos) continue;
    EXPECT_NE(line.find(" typ relay"), std::string::npos) << line;
    ++relayed;
  }
  EXPECT_GT(relayed, 0);
  EXPECT_TRUE(logged("libdatachannel: STUN server stun://127.0.0.1:10 not used"));
  // The password never reaches the log.
  EXPECT_FALSE(logged("Rl4y-"));
}

}  // namespace
