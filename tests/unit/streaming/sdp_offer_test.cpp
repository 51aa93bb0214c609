// What the peer session reads from a phone's offer, and the one rewrite it
// applies, on offers of the phones in use and on broken ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streaming/sdp_offer.h"

namespace {

// An aiortc phone's offer (video, audio, data channel; each bundled section
// with ICE credentials of its own), shortened to the lines that matter.
const std::string kAiortcOffer =
    "v=0\r\no=- 3915 3915 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=video 44301 UDP/TLS/RTP/SAVPF 97 98 99 100 101 102\r\nc=IN IP4 127.0.0.1\r\n"
    "a=recvonly\r\na=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=mid:0\r\na=rtcp-mux\r\na=rtpmap:97 VP8/90000\r\na=rtpmap:98 rtx/90000\r\n"
    "a=rtpmap:99 H264/90000\r\na=fmtp:99 packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:101 H264/90000\r\na=ice-ufrag:qFeJ\r\na=ice-pwd:first-password-of-24\r\n"
    "m=audio 49842 UDP/TLS/RTP/SAVPF 96 0 8\r\nc=IN IP4 127.0.0.1\r\na=recvonly\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=mid:1\r\n"
    "a=rtpmap:96 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=ice-ufrag:31ru\r\na=ice-pwd:second-password-of-24\r\n"
    "m=application 34246 DTLS/SCTP 5000\r\nc=IN IP4 127.0.0.1\r\na=mid:2\r\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\r\n"
    "a=ice-ufrag:BWVJ\r\na=ice-pwd:third-password-of-244\r\n";

// One offer and what parse_offer should make of it. -1 stands for an absent section or payload
// type, 0 for an absent abs-send-time id.
struct OfferCase {
  const char* what;
  std::string sdp;
  // The m-lines count from 0 in offer order, whatever their kind: with audio first, audio is 0 and
  // video 1.
  int video_mline, audio_mline, h264_pt, opus_pt, abs_send_time_id;
  const char* ufrag;
  // Null means the offer has no such section. A section without a mid line gets its index as text,
  // while an empty mid line gives "", so the two must stay distinct.
  const char* video_mid;  // null: none
  const char* audio_mid;  // null: none
  // One entry per m-line, in offer order. Here an empty mid is replaced by the index too: the
  // broken offer expects "0" in this list although its video_mid is "".
  std::vector<std::string> mids;
};

TEST(SdpOffer, ReadsWhatThePeerNeeds) {
  // Holds session lines only, so the first m-line a case appends has index 0. It ends its lines
  // with CRLF while some cases go on with bare LF, which makes the parser cope with both in one
  // offer.
  const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  // In the aiortc offer payload types 99 and 101 are both H.264 and the first wins, so 99 is
  // expected; likewise qFeJ is the first of three ufrags. In the broken offer the ufrag ahead of
  // any m-line counts, but the mid there does not. Its rtpmap lines lack either a codec or a
  // numeric type, so h264_pt stays -1.
  const std::vector<OfferCase> cases = {
      {"aiortc: first H.264 type, Opus, abs-send-time id, first ufrag",
       kAiortcOffer,
       0,
       1,
       99,
       96,
       2,
       "qFeJ",
       "0",
       "1",
       {"0", "1", "2"}},
      {"no mids: the m-line index stands in, audio after video",
       head + "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=ice-ufrag:nomd\r\n"
              "a=rtpmap:102 H264/90000\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
              "a=rtpmap:111 OPUS/48000/2\r\n",
       0,
       1,
       102,
       111,
       0,
       "nomd",
       "0",
       "1",
       {"0", "1"}},
      {"audio first, line endings without CR, lower-case codec",
       "v=0\nm=audio 9 RTP/SAVPF 111\na=mid:a\na=rtpmap:111 opus/48000/2\n"
       "m=video 9 RTP/SAVPF 100\na=mid:v\na=ice-ufrag:lf\na=rtpmap:100 h264/90000\n",
       1,
       0,
       100,
       111,
       0,
       "lf",
       "v",
       "a",
       {"a", "v"}},
      {"no H.264, H.264 outside the video section, no Opus",
       head + "m=video 9 RTP/SAVPF 96\na=rtpmap:96 VP8/90000\nm=audio 9 RTP/SAVPF 102 111\n"
              "a=rtpmap:102 H264/90000\na=rtpmap:111 PCMU/8000\n",
       0,
       1,
       -1,
       -1,
       0,
       "",
       "0",
       "1",
       {"0", "1"}},
      {"abs-send-time ids outside 1..14 and in the audio section are not taken",
       head + "m=video 9 RTP/SAVPF 102\na=rtpmap:102 H264/90000\n"
              "a=extmap:15 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\n"
              "a=extmap:0 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\n"
              "m=audio 9 RTP/SAVPF 111\n"
              "a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\n",
       0,
       1,
       102,
       -1,
       0,
       "",
       "0",
       "1",
       {"0", "1"}},
      {"attributes before any m-line, an empty mid, a truncated rtpmap",
       "v=0\na=mid:early\na=ice-ufrag:sess\nm=video 9 RTP/SAVPF 102\na=mid:\na=rtpmap:\n"
       "a=rtpmap:102\na=rtpmap:x H264/90000",
       0,
       -1,
       -1,
       -1,
       0,
       "sess",
       "",
       nullptr,
       {"0"}},
      {"nothing but text", "hello", -1, -1, -1, -1, 0, "", nullptr, nullptr, {}},
      {"empty", "", -1, -1, -1, -1, 0, "", nullptr, nullptr, {}},
  };
  for (const OfferCase& c : cases) {
    SCOPED_TRACE(c.what);
    const OfferInfo info = parse_offer(c.sdp);
    EXPECT_EQ(info.video_mline, c.video_mline);
    EXPECT_EQ(info.audio_mline, c.audio_mline);
    // Follows the audio section, not the codec: an offer whose audio lists no Opus still has
    // audio, with opus_pt at -1.
    EXPECT_EQ(info.has_audio, c.audio_mline >= 0);
    EXPECT_EQ(info.h264_pt, c.h264_pt);
    EXPECT_EQ(info.opus_pt, c.opus_pt);
    EXPECT_EQ(info.abs_send_time_id, c.abs_send_time_id);
    EXPECT_EQ(info.ufrag, c.ufrag);
    // The marker lets a missing mid be compared with a null expectation, and keeps it apart from a
    // mid that is present but empty.
    EXPECT_EQ(info.video_mid.value_or("<none>"), c.video_mid ? c.video_mid : "<none>");
    EXPECT_EQ(info.audio_mid.value_or("<none>"), c.audio_mid ? c.audio_mid : "<none>");
    EXPECT_EQ(info.mids, c.mids);
  }
}

// All three sections of the aiortc offer must end up with the ufrag and password of the first,
// since they share one bundle.
TEST(SdpOffer, BundledSectionsTakeTheFirstCredentials) {
  const std::string out = unify_bundle_credentials(kAiortcOffer);
  EXPECT_EQ(out.find("a=ice-ufrag:31ru"), std::string::npos);
  EXPECT_EQ(out.find("a=ice-ufrag:BWVJ"), std::string::npos);
  EXPECT_EQ(out.find("second-password"), std::string::npos);
  // Only the credential lines change, and each keeps its line ending.
  const auto lines = [](const std::string& text) {
    std::vector<std::string> split;
    std::size_t pos = 0;
    // Each piece keeps its newline and any CR before it, so a changed line ending shows up as a
    // difference. What follows the last newline is a piece too, empty for an offer that ends in
    // one.
    for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
      split.push_back(text.substr(pos, nl + 1 - pos));
    split.push_back(text.substr(pos));
    return split;
  };
  const std::vector<std::string> before = lines(kAiortcOffer);
  const std::vector<std::string> after = lines(out);
  // Has to stop the test on a mismatch, because the loop below reads both lists with the same
  // index.
  ASSERT_EQ(after.size(), before.size());
  int ufrags = 0;
  int pwds = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i].starts_with("a=ice-ufrag:")) {
      EXPECT_EQ(after[i], "a=ice-ufrag:qFeJ\r\n");
      ++ufrags;
    } else if (before[i].starts_with("a=ice-pwd:")) {
      EXPECT_EQ(after[i], "a=ice-pwd:first-password-of-24\r\n");
      ++pwds;
    } else {
      EXPECT_EQ(after[i], before[i]);
    }
  }
  // Proves that the loop met the credential lines of all three sections; without the counts,
  // prefixes that matched nothing would go unnoticed.
  EXPECT_EQ(ufrags, 3);
  EXPECT_EQ(pwds, 3);
  // Without a bundle nothing changes; nor do line endings, in any case.
  const std::string unbundled =
      "v=0\nm=video 9 RTP/SAVPF 1\na=ice-ufrag:a\nm=audio 9 RTP/SAVPF 2\na=ice-ufrag:b";
  EXPECT_EQ(unify_bundle_credentials(unbundled), unbundled);
  // The value is taken without the trailing blanks and CR of its line: x alone reaches the last
  // line, which has no line ending and gains none, while the first line keeps its blanks.
  EXPECT_EQ(unify_bundle_credentials("a=group:BUNDLE 0\na=ice-ufrag:x  \r\na=ice-ufrag:y"),
            "a=group:BUNDLE 0\na=ice-ufrag:x  \r\na=ice-ufrag:x");
  // An overlong credential is not copied into every section: the offer stays
  // as it came, whatever the number of sections.
  std::string hostile = "a=group:BUNDLE 0\na=ice-ufrag:" + std::string(4000, 'u') + "\n";
  // Copying the 4000-character value over these 1000 one-character ones would add 1000 * 3999
  // bytes, nearly 4 MB, to an offer of about 18 kB.
  for (int i = 0; i < 1000; ++i) hostile += "a=ice-ufrag:x\n";
  EXPECT_EQ(unify_bundle_credentials(hostile), hostile);
  // 256 characters are still copied in full; together with the 4000 refused above, this places the
  // limit between the two.
  const std::string longest =
      "a=group:BUNDLE 0\na=ice-pwd:" + std::string(256, 'p') + "\na=ice-pwd:q";
  EXPECT_EQ(unify_bundle_credentials(longest),
            "a=group:BUNDLE 0\na=ice-pwd:" + std::string(256, 'p') +
                "\na=ice-pwd:" + std::string(256, 'p'));
}

}  // namespace

TEST(SdpOffer, TransportWideExtensionIdOfTheVideoSection) {
  // Ends inside the video section, so an extmap line appended directly belongs to video, and one
  // after a further m-line does not.
  const std::string head = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n";
  // Starts with the blank that follows the id and ends the line, so a case only has to put
  // "a=extmap:" and a number before it.
  const std::string twcc =
      " http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n";
  const struct {
    const char* what;
    std::string sdp;
    // 0 means that no usable id was found. 15 is refused like an absent one, as one-byte RTP
    // header extensions carry ids 1 to 14 only.
    int id;
  } cases[] = {
      {"Chromium: the video section names it", head + "a=extmap:4" + twcc, 4},
      {"only the audio section names it",
       head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=extmap:3" + twcc, 0},
      {"an id outside 1..14", head + "a=extmap:15" + twcc, 0},
      {"aiortc offers none", kAiortcOffer, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_offer(c.sdp).twcc_id, c.id) << c.what;
}
