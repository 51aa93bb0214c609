// The local agent in this process: display names, the datagram cut and the
// native-push answers of the stream commands.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "network/wifi_config_agent.h"
#include "platform/json.h"
#include "tests/unit/network/network_fixture.h"

namespace {

struct name_case {
  const char* number;
  const char* name;
};

TEST(DeviceDisplayName, TableOfTypeCodes) {
  const name_case cases[] = {
      {"RC010300000042", "挖掘机RC-0042"},
      {"AB010400001234", "推土机AB-1234"},
      {"XY050100000001", "机器狗XY-0001"},
      {"XY050200000001", "机械臂XY-0001"},
      {"XY040100000001", "云台XY-0001"},
      {"XY040400000009", "云台XY-0009"},
      {"XY020100000001", "香橙派XY-0001"},
      {"XY099900000001", "香橙派XY-0001"},
      {"RC0103", "香橙派"},
      {"", "香橙派"},
      {"RC010300000042\r\n", "挖掘机RC-0042"},
      {"RC0103000000\n42", "香橙派"},
  };
  for (const auto& c : cases) EXPECT_EQ(generate_device_name(c.number), c.name) << c.number;
}

class AgentInProcess : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    // The agent runs for the life of the process: every test of this binary
    // talks to the one started first.
    static const int s_port = rctest::free_udp_port();
    port = s_port;
    settings_set("network", "udp_port", std::to_string(port));
    settings_set("streaming", "native_push", "true");
    ASSERT_EQ(wifi_config_agent_start(), 0);
    ASSERT_EQ(wifi_config_agent_start(), 0);  // a second start changes nothing
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  void TearDown() override {
    ::close(fd);
    NetworkTest::TearDown();
  }
  void send(const std::string& text) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::optional<std::string> receive() const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return std::nullopt;
    std::string buf(65536, '\0');
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  std::string ask(const std::string& text) const {
    send(text);
    return receive().value_or("<no answer>");
  }
  int port = 0;
  int fd = -1;
};

TEST_F(AgentInProcess, DatagramsAreCutAt2047BytesBeforeParsing) {
  const std::string request = R"({"cmd":"discover"})";
  // Valid within the first 2047 bytes, garbage after them: answered.
  std::string padded = request + std::string(2047 - request.size(), ' ') + "garbage";
  EXPECT_EQ(ask(padded).find(R"({"cmd":"discover_response","deviceId":"00000000000000")"), 0u);
  // The closing brace just beyond the cut: not JSON any more.
  std::string cut = R"({"cmd":"discover","pad":")";
  cut += std::string(2047 - cut.size() - 1, 'x') + "\"}";
  send(cut);
  EXPECT_EQ(ask(request).find(R"({"cmd":"discover_response")"), 0u);
  EXPECT_TRUE(logged("WiFi配置助手: JSON 解析失败"));
}

TEST_F(AgentInProcess, StreamCommandsInNativePushMode) {
  EXPECT_EQ(ask(R"({"cmd":"stream_mode_query"})"),
            R"({"cmd":"stream_mode_response","mode":"c_lang"})");
  EXPECT_EQ(
      ask(R"({"cmd":"stream_url_update","url":"https://127.0.0.1/x"})"),
      R"({"cmd":"stream_url_result","success":false,"message":"当前为 C 语言推流，不支持切换网址，请修改设备配置"})");
  EXPECT_EQ(
      ask(R"({"cmd":"stream_url_query"})"),
      R"({"cmd":"stream_url_response","success":false,"running":false,"message":"当前为 C 语言推流，不支持查询推流网址"})");
  EXPECT_TRUE(logged("推流调试: stream_url_update 拒绝（c_lang 模式）"));
  // Still answering on the rebound socket.
  EXPECT_EQ(ask(R"({"cmd":"discover"})").find(R"({"cmd":"discover_response")"), 0u);
}

}  // namespace
