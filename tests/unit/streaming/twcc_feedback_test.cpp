// The transport-wide feedback as the RTP session hands it upstream, read
// into packet reports.
#include "streaming/twcc_feedback.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace {

// Checks two steps of transport-wide feedback: reading a GStreamer event structure into plain
// packet reports, and writing a transport sequence number into an RTP packet's header extension.
// For the first, helpers build packets that the event structure then owns, so a test frees just
// the outer structure. For the second, whole byte vectors are compared with a hand-built result.
GstStructure* packet(guint seq, guint64 local, guint64 remote, guint size, gboolean lost) {
  return gst_structure_new("RTPTWCCPacket", "seqnum", G_TYPE_UINT, seq, "local-ts", G_TYPE_UINT64,
                           local, "remote-ts", G_TYPE_UINT64, remote, "payload-type", G_TYPE_UCHAR,
                           96, "size", G_TYPE_UINT, size, "lost", G_TYPE_BOOLEAN, lost, nullptr);
}

// The event structure, with its packets in a GValueArray as the session
// builds it.
GstStructure* packets_event(std::initializer_list<GstStructure*> packets) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* array = g_value_array_new(0);
  for (GstStructure* p : packets) {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, GST_TYPE_STRUCTURE);
    // v takes p over, the append copies v, and the unset frees p, so the caller's pointer is dead
    // after this loop.
    g_value_take_boxed(&v, p);
    g_value_array_append(array, &v);
    g_value_unset(&v);
  }
  GValue field = G_VALUE_INIT;
  g_value_init(&field, g_value_array_get_type());
  g_value_take_boxed(&field, array);
  G_GNUC_END_IGNORE_DEPRECATIONS
  GstStructure* s = gst_structure_new_empty("RTPTWCCPackets");
  // Moves the array into s: field needs no unset, and one gst_structure_free releases everything.
  gst_structure_take_value(s, "packets", &field);
  return s;
}

// The numbers cross the 16-bit wrap, 65535 then 0 and 1, so sorting them would break the expected
// order. The lost packet has GST_CLOCK_TIME_NONE as its remote time and must read as recv_ns -1.
TEST(TwccFeedback, PacketsOfAnEventAreReadInOrderWithLossesMarked) {
  gst_init(nullptr, nullptr);
  GstStructure* s = packets_event({packet(65535, 1000, 5000, 1200, FALSE),
                                   packet(0, 2000, GST_CLOCK_TIME_NONE, 900, TRUE),
                                   packet(1, 3000, 7000, 300, FALSE)});
  const auto got = twcc_packets_from_structure(s);
  gst_structure_free(s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].seq, 65535);
  EXPECT_EQ(got[0].send_ns, 1000);
  EXPECT_EQ(got[0].recv_ns, 5000);
  EXPECT_EQ(got[0].size, 1200u);
  EXPECT_EQ(got[1].seq, 0);
  EXPECT_EQ(got[1].recv_ns, -1);
  EXPECT_EQ(got[2].recv_ns, 7000);
}

TEST(TwccFeedback, OtherStructuresAndBrokenEntriesGiveNothing) {
  gst_init(nullptr, nullptr);
  GstStructure* other = gst_structure_new("RTPTWCCStats", "bitrate-sent", G_TYPE_UINT, 1u, nullptr);
  EXPECT_TRUE(twcc_packets_from_structure(other).empty());
  gst_structure_free(other);
  // Without a seqnum this entry is dropped, while its intact neighbour is still read.
  GstStructure* no_seq = gst_structure_new("RTPTWCCPacket", "size", G_TYPE_UINT, 5u, nullptr);
  GstStructure* s = packets_event({no_seq, packet(7, 1, 2, 3, FALSE)});
  const auto got = twcc_packets_from_structure(s);
  gst_structure_free(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 7);
  EXPECT_TRUE(twcc_packets_from_structure(nullptr).empty());
}

// A packet: the fixed header, then `rest`.
std::vector<std::uint8_t> rtp(const std::vector<std::uint8_t>& rest) {
  // Twelve bytes: version 2 with no extension or CSRC, payload type 102, sequence 1, timestamp 9,
  // then the SSRC.
  std::vector<std::uint8_t> p = {0x80, 102, 0, 1, 0, 0, 0, 9, 1, 2, 3, 4};
  for (std::uint8_t b : rest) p.push_back(b);
  return p;
}

TEST(TwccFeedback, TheSequenceNumberJoinsTheExtensionsAPacketCarries) {
  struct stamp_case {
    const char* what;
    std::vector<std::uint8_t> in;
    int id;
    bool ok;
    std::vector<std::uint8_t> out;
  };
  std::vector<std::uint8_t> with_abs = rtp({0xBE, 0xDE, 0, 1, 0x22, 7, 8, 9, 0xAA});
  // 0x10 is the header's extension bit; without it the block would count as payload.
  with_abs[0] |= 0x10;
  std::vector<std::uint8_t> two_byte = rtp({0x10, 0x00, 0, 1, 1, 1, 5, 0, 0xAA});
  two_byte[0] |= 0x10;
  // 0x41 is id 4 with length field 1, meaning two data bytes, 0x12 0x34. The trailing 0 fills the
  // 32-bit word.
  std::vector<std::uint8_t> out_plain = rtp({0xBE, 0xDE, 0, 1, 0x41, 0x12, 0x34, 0, 0xAA});
  out_plain[0] |= 0x10;
  std::vector<std::uint8_t> out_abs =
      rtp({0xBE, 0xDE, 0, 2, 0x22, 7, 8, 9, 0x41, 0x12, 0x34, 0, 0xAA});
  out_abs[0] |= 0x10;
  const std::vector<stamp_case> cases = {
      {"no extension yet", rtp({0xAA}), 4, true, out_plain},
      {"after abs-send-time", with_abs, 4, true, out_abs},
      {"a two-byte block is left alone", two_byte, 4, false, two_byte},
      {"id 15 is reserved", rtp({0xAA}), 15, false, rtp({0xAA})},
      {"not RTP", {0x00, 1, 2}, 4, false, {0x00, 1, 2}},
  };
  for (const auto& c : cases) {
    auto p = c.in;
    EXPECT_EQ(rtp_set_transport_seq(p, c.id, 0x1234), c.ok) << c.what;
    // Compared on refusal too: a false return must leave the bytes untouched.
    EXPECT_EQ(p, c.out) << c.what;
  }
}

}  // namespace
