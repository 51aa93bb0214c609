#include "streaming/sdp_offer.h"

#include <glib.h>

#include <cctype>
#include <cstdio>

#include "streaming/twcc_feedback.h"

namespace {

// "a=ice-pwd:" and the longest credential the ICE rules allow.
constexpr std::size_t kMaxCredentialLine = 10 + 256;

std::string rstrip(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.pop_back();
  // Also takes the "\r" off CRLF lines, which would otherwise end up inside mids and credentials.
  return s;
}

bool iequals(const char* a, const char* b) {
  return g_ascii_strcasecmp(a, b) == 0;
}

}  // namespace

OfferInfo parse_offer(const std::string& sdp) {
  OfferInfo info;
  int mline = -1;
  enum { other, video, audio } section = other;
  std::size_t pos = 0;
  while (pos <= sdp.size()) {
    const std::size_t nl = sdp.find('\n', pos);
    const std::string line =
        rstrip(sdp.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? sdp.size() + 1 : nl + 1;
    if (line.starts_with("m=")) {
      ++mline;
      info.mids.emplace_back();
      section = other;
      if (line.starts_with("m=video ")) {
        section = video;
        info.video_mline = mline;
      } else if (line.starts_with("m=audio ")) {
        section = audio;
        info.has_audio = true;
        if (info.audio_mline < 0) info.audio_mline = mline;
      }
      continue;
    }
    if (line.starts_with("a=ice-ufrag:") && info.ufrag.empty()) {
      info.ufrag = line.substr(12);
    }
    if (line.starts_with("a=mid:") && mline >= 0) {
      info.mids[static_cast<std::size_t>(mline)] = line.substr(6);
      if (section == video) info.video_mid = line.substr(6);
      if (section == audio) info.audio_mid = line.substr(6);
    }
    if (section == video && line.starts_with("a=extmap:") &&
        line.find(kAbsSendTimeUri) != std::string::npos) {
      int id = 0;
      if (std::sscanf(line.c_str(), "a=extmap:%d", &id) == 1 && id >= 1 && id <= 14) {
        info.abs_send_time_id = id;
      }
    }
    if (section == video && line.starts_with("a=extmap:") &&
        line.find(kTransportWideCcUri) != std::string::npos) {
      int id = 0;
      if (std::sscanf(line.c_str(), "a=extmap:%d", &id) == 1 && id >= 1 && id <= 14) {
        info.twcc_id = id;
      }
    }
    if (line.starts_with("a=rtpmap:")) {
      int pt = -1;
      char name[32] = {0};
      if (section == video && info.h264_pt < 0 &&
          std::sscanf(line.c_str(), "a=rtpmap:%d %31[^/]/90000", &pt, name) == 2 &&
          iequals(name, "H264")) {
        info.h264_pt = pt;
      }
      if (section == audio && info.opus_pt < 0 &&
          std::sscanf(line.c_str(), "a=rtpmap:%d %31[^/]/48000", &pt, name) == 2 &&
          iequals(name, "opus")) {
        info.opus_pt = pt;
      }
    }
  }
  if (!info.video_mid && info.video_mline >= 0) info.video_mid = std::to_string(info.video_mline);
  if (info.has_audio && !info.audio_mid) info.audio_mid = std::to_string(info.video_mline + 1);
  for (std::size_t i = 0; i < info.mids.size(); ++i) {
    if (info.mids[i].empty()) info.mids[i] = std::to_string(i);
  }
  return info;
}

std::string unify_bundle_credentials(const std::string& sdp) {
  if (sdp.find("a=group:BUNDLE") == std::string::npos) return sdp;
  std::string ufrag, pwd, out;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t nl = sdp.find('\n', pos);
    // One past the newline, so each line keeps its own ending and the output differs only in
    // credentials.
    nl = nl == std::string::npos ? sdp.size() : nl + 1;
    std::string line = sdp.substr(pos, nl - pos);
    pos = nl;
    const std::string bare = rstrip(line);
    const std::string ending = line.substr(bare.size());
    if (bare.starts_with("a=ice-ufrag:")) {
      // The whole first line is kept: after "a=ice-ufrag:aaaa", a later "a=ice-ufrag:bbbb" is
      // written as the former.
      if (ufrag.empty()) ufrag = bare;
      line = ufrag + ending;
    } else if (bare.starts_with("a=ice-pwd:")) {
      if (pwd.empty()) pwd = bare;
      line = pwd + ending;
    }
    // Credentials are at most 256 characters; copying an overlong one into
    // every section would let a small offer grow without bound. Such an
    // offer goes on as it came (and is refused by the media library).
    if (ufrag.size() > kMaxCredentialLine || pwd.size() > kMaxCredentialLine) return sdp;
    out += line;
  }
  return out;
}
