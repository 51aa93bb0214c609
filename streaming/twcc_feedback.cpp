#include "streaming/twcc_feedback.h"

#include <gst/gst.h>

#include <memory>

#include "platform/gst_ptr.h"
#include "runtime/mylog.h"

namespace {

constexpr const char* kPacketsEvent = "RTPTWCCPackets";

// Integer fields come as signed or unsigned of either width, depending on
// who built the structure.
bool field_u64(const GstStructure* s, const char* name, std::uint64_t* out) {
  const GValue* v = gst_structure_get_value(s, name);
  if (v == nullptr) return false;
  if (G_VALUE_HOLDS_UINT64(v)) {
    *out = g_value_get_uint64(v);
  } else if (G_VALUE_HOLDS_INT64(v)) {
    *out = static_cast<std::uint64_t>(g_value_get_int64(v));
  } else if (G_VALUE_HOLDS_UINT(v)) {
    *out = g_value_get_uint(v);
  } else if (G_VALUE_HOLDS_INT(v)) {
    *out = static_cast<std::uint64_t>(g_value_get_int(v));
  } else if (G_VALUE_HOLDS_UCHAR(v)) {
    *out = g_value_get_uchar(v);
  } else {
    return false;
  }
  return true;
}

std::int64_t clock_field(const GstStructure* s, const char* name) {
  std::uint64_t t = 0;
  if (!field_u64(s, name, &t) || t == GST_CLOCK_TIME_NONE || t > G_MAXINT64) return -1;
  return static_cast<std::int64_t>(t);
}

void add_packet(const GValue* v, std::vector<TwccPacketReport>& out) {
  if (v == nullptr || !GST_VALUE_HOLDS_STRUCTURE(v)) return;
  const GstStructure* p = gst_value_get_structure(v);
  std::uint64_t seq = 0;
  if (p == nullptr || !field_u64(p, "seqnum", &seq)) return;
  TwccPacketReport r;
  r.seq = static_cast<std::uint16_t>(seq);
  r.send_ns = clock_field(p, "local-ts");
  r.recv_ns = clock_field(p, "remote-ts");
  gboolean lost = FALSE;
  if (gst_structure_get_boolean(p, "lost", &lost) && lost) r.recv_ns = -1;
  std::uint64_t size = 0;
  if (field_u64(p, "size", &size)) r.size = static_cast<std::uint32_t>(size);
  out.push_back(r);
}

constexpr const char* kRetransmissionRequest = "GstRTPRetransmissionRequest";

// Upstream events on the aux sender's src pad: the session's feedback and
// its requests to resend a packet (for the retransmitter before us).
GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM)
    return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_event_get_structure(event);
  if (s == nullptr) return GST_PAD_PROBE_OK;
  const auto* tap = static_cast<const SendPathTap*>(data);
  if (gst_structure_has_name(s, kRetransmissionRequest)) {
    guint seq = 0, ssrc = 0;
    if (!tap->retransmit || !gst_structure_get_uint(s, "seqnum", &seq) ||
        !gst_structure_get_uint(s, "ssrc", &ssrc)) {
      return GST_PAD_PROBE_OK;
    }
    return tap->retransmit(ssrc, static_cast<std::uint16_t>(seq)) ? GST_PAD_PROBE_OK
                                                                  : GST_PAD_PROBE_DROP;
  }
  if (!tap->feedback || !gst_structure_has_name(s, kPacketsEvent)) return GST_PAD_PROBE_OK;
  const auto packets = twcc_packets_from_structure(s);
  if (!packets.empty()) tap->feedback(packets);
  return GST_PAD_PROBE_OK;
}

// Each RTP packet (or list of them) on its way out.
GstPadProbeReturn on_outgoing(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto* tap = static_cast<const SendPathTap*>(data);
  auto one = [tap](GstBuffer* buffer) {
    GstMapInfo map;
    if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    tap->packet(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  };
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    one(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; list != nullptr && i < gst_buffer_list_length(list); ++i) {
      one(gst_buffer_list_get(list, i));
    }
  }
  return GST_PAD_PROBE_OK;
}

GstElement* on_request_aux_sender(GstElement*, GObject*, gpointer data) {
  GstElement* element = gst_element_factory_make("identity", nullptr);
  if (element == nullptr) {
    my_zlog_warn("libdatachannel: transport-wide feedback cannot be read (no identity element)");
    return nullptr;
  }
  const auto* tap = static_cast<const SendPathTap*>(data);
  const gst_pad_ptr pad(gst_element_get_static_pad(element, "src"));
  GstPad* const src = pad.get();
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                    new SendPathTap(*tap), [](gpointer p) { delete static_cast<SendPathTap*>(p); });
  if (tap->packet) {
    gst_pad_add_probe(
        src,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        on_outgoing, new SendPathTap(*tap),
        [](gpointer p) { delete static_cast<SendPathTap*>(p); });
  }
  return element;  // floating: webrtcbin takes it
}

}  // namespace

bool rtp_set_transport_seq(std::vector<std::uint8_t>& packet, int id, std::uint16_t seq) {
  constexpr std::size_t kFixedHeader = 12;
  if (id < 1 || id > 14 || packet.size() < kFixedHeader || (packet[0] >> 6) != 2) return false;
  const std::size_t header = kFixedHeader + std::size_t{4} * (packet[0] & 0x0F);
  // The element, padded to a whole word (zero bytes are padding).
  const std::uint8_t element[4] = {static_cast<std::uint8_t>((id << 4) | 1),
                                   static_cast<std::uint8_t>(seq >> 8),
                                   static_cast<std::uint8_t>(seq), 0};
  if ((packet[0] & 0x10) == 0) {
    if (packet.size() < header) return false;
    const std::uint8_t block[4] = {0xBE, 0xDE, 0x00, 0x01};
    packet.insert(packet.begin() + static_cast<std::ptrdiff_t>(header), std::begin(element),
                  std::end(element));
    packet.insert(packet.begin() + static_cast<std::ptrdiff_t>(header), std::begin(block),
                  std::end(block));
    packet[0] |= 0x10;
    return true;
  }
  if (packet.size() < header + 4 || packet[header] != 0xBE || packet[header + 1] != 0xDE) {
    return false;
  }
  const std::size_t words = (std::size_t{packet[header + 2]} << 8) | packet[header + 3];
  const std::size_t end = header + 4 + 4 * words;
  if (words >= 0xFFFF || packet.size() < end) return false;
  packet.insert(packet.begin() + static_cast<std::ptrdiff_t>(end), std::begin(element),
                std::end(element));
  packet[header + 2] = static_cast<std::uint8_t>((words + 1) >> 8);
  packet[header + 3] = static_cast<std::uint8_t>(words + 1);
  return true;
}

std::vector<TwccPacketReport> twcc_packets_from_structure(const GstStructure* s) {
  std::vector<TwccPacketReport> out;
  if (s == nullptr || !gst_structure_has_name(s, kPacketsEvent)) return out;
  const GValue* list = gst_structure_get_value(s, "packets");
  if (list == nullptr) return out;
  if (GST_VALUE_HOLDS_LIST(list)) {
    for (guint i = 0; i < gst_value_list_get_size(list); ++i) {
      add_packet(gst_value_list_get_value(list, i), out);
    }
  } else if (GST_VALUE_HOLDS_ARRAY(list)) {
    for (guint i = 0; i < gst_value_array_get_size(list); ++i) {
      add_packet(gst_value_array_get_value(list, i), out);
    }
  } else {
    // What the RTP session builds (a GValueArray of structures).
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!G_VALUE_HOLDS(list, g_value_array_get_type())) return out;
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(list));
    for (guint i = 0; array != nullptr && i < array->n_values; ++i) {
      add_packet(g_value_array_get_nth(array, i), out);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  return out;
}

void send_path_tap_attach(GstElement* webrtc, SendPathTap tap) {
  if (webrtc == nullptr || (!tap.feedback && !tap.packet && !tap.retransmit)) return;
  g_signal_connect_data(
      webrtc, "request-aux-sender", G_CALLBACK(on_request_aux_sender),
      new SendPathTap(std::move(tap)),
      [](gpointer p, GClosure*) { delete static_cast<SendPathTap*>(p); }, GConnectFlags(0));
}

void twcc_feedback_attach(GstElement* webrtc, TwccFeedbackSink sink) {
  if (!sink) return;
  SendPathTap tap;
  tap.feedback = std::move(sink);
  send_path_tap_attach(webrtc, std::move(tap));
}
