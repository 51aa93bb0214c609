// The drive-status service's answer to the volume poller: the outer JSON,
// the businessJson text in it and its volume.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "streaming/volume_control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rcfuzz::setup_once();
  const VolumeAnswer answer = volume_answer_read(rcfuzz::text_of(data, size));
  // A volume is never negative; only a parse failure says where it stopped.
  if (answer.kind == VolumeAnswer::Kind::volume && !(answer.volume >= 0)) __builtin_trap();
  const bool parse_failed = answer.kind == VolumeAnswer::Kind::outer_parse_failed ||
                            answer.kind == VolumeAnswer::Kind::business_parse_failed;
  if (parse_failed == answer.parse_error.empty()) __builtin_trap();
  return 0;
}
