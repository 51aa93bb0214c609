// Transport-wide congestion feedback: for each video packet the phone
// reports on, when we sent it and when (or whether) it arrived. The peer
// session reads it from webrtcbin's send path; the rate controller and the
// check on whether the phone still gets video consume it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

typedef struct _GstElement GstElement;
typedef struct _GstStructure GstStructure;

inline constexpr const char* kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

struct TwccPacketReport {
  std::uint16_t seq = 0;      // transport-wide sequence number
  std::int64_t send_ns = -1;  // our send time, monotonic (-1: unknown)
  std::int64_t recv_ns = -1;  // the phone's arrival time on its own clock (-1: lost)
  std::uint32_t size = 0;     // bytes on the wire
};

// One feedback message's packets, oldest first. Called on a GStreamer thread.
using TwccFeedbackSink = std::function<void(const std::vector<TwccPacketReport>&)>;

// Stamps the transport-wide sequence number `seq` as one-byte header
// extension `id` (1..14) into an RTP packet, beside the extensions it
// already carries; the RTP session records the packet by it when it is
// sent. False (the packet unchanged) for an id out of range, a packet that
// is not RTP or whose extension block is not of the one-byte kind.
bool rtp_set_transport_seq(std::vector<std::uint8_t>& packet, int id, std::uint16_t seq);

// The packets of one "RTPTWCCPackets" structure (as the RTP session hands it
// upstream); empty for any other structure. Entries without a sequence
// number are skipped.
std::vector<TwccPacketReport> twcc_packets_from_structure(const GstStructure* s);

// What the element in webrtcbin's send path (after its retransmitter) does
// with what passes it, each called on a GStreamer thread: `feedback` gets
// the transport-wide feedback, `packet` sees every outgoing RTP packet
// (retransmissions included), `retransmit` decides on each request to
// resend a packet (the media ssrc and sequence number; false: it is not
// resent). Any of them may be empty.
struct SendPathTap {
  TwccFeedbackSink feedback;
  std::function<void(const std::uint8_t* data, std::size_t size)> packet;
  std::function<bool(std::uint32_t ssrc, std::uint16_t seq)> retransmit;
};
void send_path_tap_attach(GstElement* webrtc, SendPathTap tap);

// Puts an element into `webrtc`'s send path (its aux sender; call before the
// transports are made, i.e. before the remote description) that hands every
// feedback message to `sink`. The sink lives as long as `webrtc`.
void twcc_feedback_attach(GstElement* webrtc, TwccFeedbackSink sink);
