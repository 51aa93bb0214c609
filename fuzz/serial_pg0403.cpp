// What the positioning module sends, read by read: each step takes one
// byte k, a read of k bytes (as many as are left). Every tag is read back.
#include <cstddef>
#include <cstdint>
#include <span>

#include "control/pg0403_serial.h"
#include "control/testing.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rcfuzz::setup_once();
  pg0403_reset_state();
  const std::span<const std::uint8_t> in(data, size);
  std::size_t at = 0;
  while (at < in.size()) {
    const std::size_t want = in[at++];
    const std::size_t n = std::min(want, in.size() - at);
    pg0403_frame_take(in.subspan(at, n), static_cast<long>(n));
    at += n;
  }
  long sum = 0;
  for (int i = 0; i < kPg0403Tags; ++i) sum += pg0403_tag(i).x + pg0403_tag(i).y;
  (void)sum;
  pg0403_reset_state();
  return 0;
}
