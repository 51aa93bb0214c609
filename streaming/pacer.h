// The pacer between the RTP payloader and the media library: a video track's
// packets leave spread over time by a token bucket with debt instead of in
// one burst per frame. The send path changes its rate while it runs, reads
// its backlog and throws the backlog away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// One RTP packet as it leaves the payloader.
using RtpPacket = std::vector<std::uint8_t>;
// Where a track's packets go once they may leave.
using PacketSend = std::function<void(RtpPacket&&)>;
// Runs `task` once, `delay` from now, on a thread other than the caller's.
using PacerScheduler =
    std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

// The scheduler of the running agent: one thread, "rtc-pacer", for every
// pacer of the process.
PacerScheduler pacer_default_scheduler();

class PacingHandler : public std::enable_shared_from_this<PacingHandler> {
 public:
  // The monotonic clock (platform/clock.h) times the ticks, so tests drive
  // it together with `scheduler`.
  PacingHandler(double bits_per_second, std::chrono::milliseconds send_interval,
                PacerScheduler scheduler);
  PacingHandler(const PacingHandler&) = delete;
  PacingHandler& operator=(const PacingHandler&) = delete;

  // Takes effect at the next tick; queued packets stay. Any thread.
  void setBitrate(double bits_per_second);
  // Drops the queued frames and the budget; the number of packets dropped.
  // Only whole frames go: the rest of a frame whose first packets already
  // left stays queued, and packets of a frame whose start was dropped are
  // dropped as they come. Later packets are renumbered so that the receiver
  // sees no gap in the sequence: a gap would stall its jitter buffer waiting
  // for packets that nobody can resend.
  std::size_t clear();
  void getQueueStats(std::size_t* packets, std::size_t* bytes);
  // Queues the whole batch (`messages` is left empty) and makes sure a tick
  // will send it through `send`. The sending thread.
  void outgoing(std::vector<RtpPacket>& messages, const PacketSend& send);

 private:
  void schedule(const PacketSend& send, std::chrono::milliseconds delay);
  void tick(const PacketSend& send);

  std::atomic<bool> scheduled_{false};
  std::atomic<double> bytes_per_second_;
  const std::chrono::milliseconds send_interval_;
  const PacerScheduler scheduler_;
  std::mutex lock_;
  double budget_ = 0;
  std::int64_t last_run_ns_ = 0;  // the clock's origin: the first tick has a full bucket
  std::deque<RtpPacket> queue_;
  std::uint64_t queued_bytes_ = 0;
  // Frame boundaries and renumbering (RTP header fields).
  bool last_sent_ends_frame_ = true;
  std::uint32_t last_sent_timestamp_ = 0;
  bool dropping_frame_rest_ = false;
  std::uint16_t seq_shift_ = 0;
};

// RTP header fields the pacer reads and writes; false for a packet too short
// to be RTP.
bool rtp_header_fields(const RtpPacket& packet, std::uint16_t* seq, std::uint32_t* timestamp,
                       bool* marker);
void rtp_set_sequence(RtpPacket& packet, std::uint16_t seq);

// ---- tracks and their handler chain, by id --------------------------------------------
//
// Result codes: 0 (or a count) success, -1 invalid argument or unknown id,
// -2 any other failure; the reason goes to the log.

// A video track whose packets end in `sink`; its id (> 0). Any thread.
int rtc_track_add(PacketSend sink);
// Forgets the track with its pacing handler and retransmission history.
int rtcDeleteTrack(int track);
// Packets of the track: through its pacing handler when one is chained,
// else straight to the sink. 0, or -1 for an unknown track.
int rtc_track_send(int track, std::vector<RtpPacket> packets);
// What empties the track's retransmission history when its pacer is
// cleared (packets thrown away must not come back on a NACK).
int rtc_track_set_history_clear(int track, std::function<void()> clear_history);

int rtcChainPacingHandler(int track, unsigned int bits_per_second, unsigned int send_interval_ms);
int rtcSetPacingBitrate(int track, unsigned int bits_per_second);
// Each non-null output gets its value, 4294967295 when it does not fit.
int rtcGetPacingQueueStats(int track, unsigned int* packets, unsigned int* bytes);
// The number of packets dropped (at most 2147483647).
int rtcClearPacingQueue(int track);

// Tests: pacing handlers chained from now on tick through `scheduler`;
// null returns to pacer_default_scheduler().
void rtc_pacing_scheduler_set(PacerScheduler scheduler);
// Tests: every pacer sends at most this fast from its next tick on, whatever
// its rate (an uplink slower than the send path thinks); 0 lifts the cap.
void rtc_pacing_rate_cap_set(double bits_per_second);
// Benchmarks: with `unpaced`, every pacer lets each batch leave whole at its
// next tick, whatever its rate and budget (the send path as without a
// pacer, for comparing what pacing costs); false returns to pacing.
void rtc_pacing_unpaced_set(bool unpaced);

// ---- RTP and RTCP details of the video path ----------------------------------------------

// Writes the abs-send-time header extension (one-byte form, extension `id`,
// 6.18 fixed-point seconds) into a packet that has no extension yet; the
// receiver's bandwidth estimate needs it. false when the packet is left as
// it was.
bool rtp_set_abs_send_time(RtpPacket& packet, int id, std::int64_t now_us);
// The bitrate of a REMB feedback (payload-specific, application layer)
// from its FCI; false when the FCI is no REMB.
bool remb_bitrate_from_fci(const std::uint8_t* fci, std::size_t size, std::uint32_t* bps);
