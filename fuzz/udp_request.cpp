// One request datagram to the local configuration agent.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "network/wifi_config_agent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rcfuzz::setup_once();
  // The sender is fixed to loopback, port 9, with address and port in network byte order, so that
  // every input meets the agent with the same well-formed IPv4 peer.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  from.sin_port = htons(9);
  wifi_config_agent_handle(from, reinterpret_cast<const char*>(data), size);
  rcfuzz::take_publish_count();
  rcfuzz::take_command_count();
  return 0;
}
