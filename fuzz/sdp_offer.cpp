// A phone's SDP offer: what the peer session reads from it, the rewrite it
// applies, and the media library's parse of the result, as an offer takes
// them before any pipeline is built.
#define GST_USE_UNSTABLE_API 1
#include <gst/sdp/sdp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "streaming/sdp_offer.h"

namespace {

std::size_t count_lines_starting(const std::string& text, const char* prefix) {
  std::size_t n = 0;
  std::size_t pos = 0;
  const std::string p = prefix;
  while (pos <= text.size()) {
    if (text.compare(pos, p.size(), p) == 0) ++n;
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rcfuzz::setup_once();
  const std::string sdp = rcfuzz::text_of(data, size);
  const OfferInfo info = parse_offer(sdp);
  // One mid per m-line, every one set; the media sections found are m-lines.
  if (info.mids.size() != count_lines_starting(sdp, "m=")) std::abort();
  for (const std::string& mid : info.mids) {
    if (mid.empty()) std::abort();
  }
  if (info.h264_pt >= 0 && info.video_mline < 0) std::abort();
  if (info.video_mline >= static_cast<int>(info.mids.size())) std::abort();
  if (info.audio_mline >= static_cast<int>(info.mids.size())) std::abort();
  if (info.abs_send_time_id < 0 || info.abs_send_time_id > 14) std::abort();
  const std::string unified = unify_bundle_credentials(sdp);
  // The rewrite replaces credential lines only.
  if (count_lines_starting(unified, "") != count_lines_starting(sdp, "")) std::abort();
  if (info.h264_pt < 0 || !info.video_mid || info.ufrag.empty()) return 0;
  GstSDPMessage* message = nullptr;
  // The media library gets the text up to its first NUL, as the peer does.
  gst_sdp_message_new_from_text(unified.c_str(), &message);
  if (message != nullptr) gst_sdp_message_free(message);
  return 0;
}
