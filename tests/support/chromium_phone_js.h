#pragma once

namespace rctest {

// The signaling part of the headless Chromium phone pages: reports the
// connection state, sends its own candidates, offers when the WebSocket opens
// and takes the device's answer and candidates (those that come before the
// answer wait for it). The page defines `ws`, `pc` and `report` before it.
inline constexpr const char* kChromiumPhoneSignalingJs =
    R"js(pc.onconnectionstatechange = () => report({state: pc.connectionState});
pc.onicecandidate = (e) => {
  if (!e.candidate || !e.candidate.candidate) return;
  ws.send(JSON.stringify({candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
                          sdpMLineIndex: e.candidate.sdpMLineIndex,
                          usernameFragment: e.candidate.usernameFragment}));
};
const early = [];
ws.onopen = async () => {
  await pc.setLocalDescription(await pc.createOffer());
  ws.send(JSON.stringify({type: "offer", sdp: pc.localDescription.sdp}));
};
ws.onmessage = async (e) => {
  const m = JSON.parse(e.data);
  try {
    if (m.description && m.description.type === "answer") {
      await pc.setRemoteDescription(m.description);
      for (const c of early.splice(0)) await pc.addIceCandidate(c);
    } else if (m.candidate && typeof m.candidate === "object") {
      if (pc.remoteDescription) await pc.addIceCandidate(m.candidate);
      else early.push(m.candidate);
    }
  } catch (err) {
    report({error: String(err)});
  }
};
)js";

}  // namespace rctest
