// The speech service's answer to a text-to-speech request.
#include <cstddef>
#include <cstdint>

#include "audio/audiotts_play.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rcfuzz::setup_once();
  audio_tts_answer_take(rcfuzz::text_of(data, size));
  return 0;
}
