#include "streaming/pacer.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <map>
#include <queue>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "runtime/mylog.h"

namespace {

// ---- the ticking thread ----------------------------------------------------------------

class PacerTimer {
 public:
  PacerTimer() {
    // The thread is detached and keeps using this object, so a PacerTimer must never be destroyed.
    std::thread([this] { run(); }).detach();
  }

  void add(std::chrono::milliseconds delay, std::function<void()> task) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      tasks_.push({std::chrono::steady_clock::now() + delay, seq_++, std::move(task)});
    }
    cond_.notify_one();
  }

 private:
  struct Task {
    std::chrono::steady_clock::time_point due;
    std::uint64_t seq;
    std::function<void()> run;
    // Makes the priority queue yield the earliest due time first; tasks due at the same instant
    // run in the order they were added.
    bool operator>(const Task& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  [[noreturn]] void run() {
    pthread_setname_np(pthread_self(), "rtc-pacer");
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (tasks_.empty()) {
        cond_.wait(lock);
        continue;
      }
      const auto due = tasks_.top().due;
      if (std::chrono::steady_clock::now() < due) {
        // A newly added task may be due sooner than the one waited for, so after any wake-up the
        // loop looks at the top again.
        cond_.wait_until(lock, due);
        continue;
      }
      // top() is const, but moving only the function out leaves due and seq intact, which is all
      // that pop() compares.
      std::function<void()> task = std::move(const_cast<Task&>(tasks_.top()).run);
      tasks_.pop();
      // A tick re-arms itself through add(), which takes mu_; running the task with the lock held
      // would deadlock.
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cond_;
  std::priority_queue<Task, std::vector<Task>, std::greater<>> tasks_;
  std::uint64_t seq_ = 0;
};

}  // namespace

// Handlers using this scheduler share one thread, so a slow task delays the ticks of the others.
PacerScheduler pacer_default_scheduler() {
  // Lives as long as the process: ticks may be due while it ends.
  static PacerTimer* const timer = new PacerTimer();
  return [](std::chrono::milliseconds delay, std::function<void()> task) {
    timer->add(delay, std::move(task));
  };
}

// ---- the handler ------------------------------------------------------------------------

namespace {
// Tests: an uplink slower than any pacing rate (bytes per second, 0: none).
std::atomic<double> s_rate_cap_bytes{0};
// Benchmarks: nothing is held back.
std::atomic<bool> s_unpaced{false};
}  // namespace

void rtc_pacing_rate_cap_set(double bits_per_second) {
  s_rate_cap_bytes.store(bits_per_second > 0 ? bits_per_second / 8 : 0);
}

void rtc_pacing_unpaced_set(bool unpaced) {
  s_unpaced.store(unpaced);
}

PacingHandler::PacingHandler(double bits_per_second, std::chrono::milliseconds send_interval,
                             PacerScheduler scheduler)
    : bytes_per_second_(bits_per_second / 8),
      send_interval_(send_interval),
      scheduler_(std::move(scheduler)) {}

// Takes effect at the next tick, which applies the new rate to the whole time since the previous
// one.
void PacingHandler::setBitrate(double bits_per_second) {
  bytes_per_second_.store(bits_per_second / 8);
}

// Drops the queue except for the remainder of a frame already partly sent. If the last packet sent
// had timestamp 9000 and no marker, and the queue holds two packets of 9000, the second with the
// marker, then five of 12000, two stay and five are dropped.
std::size_t PacingHandler::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  // The rest of the frame on the wire stays.
  std::size_t keep = 0;
  std::uint64_t kept_bytes = 0;
  while (!last_sent_ends_frame_ && keep < queue_.size()) {
    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    bool marker = false;
    if (!rtp_header_fields(queue_[keep], &seq, &ts, &marker) || ts != last_sent_timestamp_) break;
    kept_bytes += queue_[keep].size();
    ++keep;
    if (marker) break;
  }
  const std::size_t dropped = queue_.size() - keep;
  if (dropped > 0) {
    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    bool marker = true;
    rtp_header_fields(queue_.back(), &seq, &ts, &marker);
    // Without a marker on the last dropped packet, its frame is still arriving, so outgoing must
    // discard packets up to and including the marker.
    dropping_frame_rest_ = !marker;
    queue_.resize(keep);
  }
  // Later packets are renumbered down by this amount, so the receiver sees no gap. The 16-bit wrap
  // matches that of RTP sequence numbers.
  seq_shift_ = static_cast<std::uint16_t>(seq_shift_ + dropped);
  budget_ = 0;
  queued_bytes_ = kept_bytes;
  return dropped;
}

void PacingHandler::getQueueStats(std::size_t* packets, std::size_t* bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  if (packets != nullptr) *packets = queue_.size();
  if (bytes != nullptr) *bytes = static_cast<std::size_t>(queued_bytes_);
}

void PacingHandler::outgoing(std::vector<RtpPacket>& messages, const PacketSend& send) {
  std::lock_guard<std::mutex> guard(lock_);
  const bool was_idle = queue_.empty();
  for (auto& packet : messages) {
    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    bool marker = false;
    const bool rtp = rtp_header_fields(packet, &seq, &ts, &marker);
    if (rtp && dropping_frame_rest_) {
      // The start of this frame was dropped: the rest goes too.
      dropping_frame_rest_ = !marker;
      ++seq_shift_;
      continue;
    }
    // The subtraction wraps too: sequence 3 with a shift of 5 becomes 65534.
    if (rtp && seq_shift_ != 0)
      rtp_set_sequence(packet, static_cast<std::uint16_t>(seq - seq_shift_));
    queued_bytes_ += packet.size();
    queue_.push_back(std::move(packet));
  }
  messages.clear();
  // An idle pacer ticks at once: waiting an interval first would only make
  // every frame that much later at the phone.
  schedule(send, was_idle ? std::chrono::milliseconds(0) : send_interval_);
}

// Called with lock_ held, so the scheduler must not run the task inside the call: tick takes lock_
// itself. At most one tick is pending; further requests are ignored until it runs.
void PacingHandler::schedule(const PacketSend& send, std::chrono::milliseconds delay) {
  if (scheduled_.exchange(true)) return;
  // A pending tick does not keep the handler alive. This works only for a handler owned by a
  // shared_ptr.
  std::weak_ptr<PacingHandler> weak = weak_from_this();
  scheduler_(delay, [weak, send] {
    if (auto self = weak.lock()) self->tick(send);
  });
}

void PacingHandler::tick(const PacketSend& send) {
  std::lock_guard<std::mutex> guard(lock_);
  // Cleared before the loop, or the re-arming below would be ignored and the queue would stall.
  scheduled_ = false;
  const double uplink = s_rate_cap_bytes.load();
  const double rate =
      uplink > 0 ? std::min(bytes_per_second_.load(), uplink) : bytes_per_second_.load();
  const std::int64_t now = clock_mono_ns();
  // Limits the credit saved up while idle to five intervals, at least 25 ms. At 8 Mbit/s and a 5
  // ms interval that is 25,000 bytes.
  const double cap_s = std::max(5.0 * static_cast<double>(send_interval_.count()), 25.0) / 1000.0;
  const double elapsed_s = static_cast<double>(now - last_run_ns_) / 1e9;
  budget_ = std::min(rate * cap_s, budget_ + rate * elapsed_s);
  last_run_ns_ = now;
  // One byte more than the queue holds keeps the budget positive up to the last packet.
  if (s_unpaced.load()) budget_ = static_cast<double>(queued_bytes_) + 1;
  // A packet leaves whenever the budget is positive, even one larger than
  // the budget; the debt is paid back from later accruals.
  while (!queue_.empty()) {
    if (budget_ <= 0) {
      schedule(send, send_interval_);
      break;
    }
    RtpPacket packet = std::move(queue_.front());
    queue_.pop_front();
    const std::size_t size = packet.size();
    queued_bytes_ -= std::min<std::uint64_t>(queued_bytes_, size);
    // With 100 bytes of budget, a 1200-byte packet leaves -1100, which takes 1.1 ms to earn back
    // at 8 Mbit/s.
    budget_ -= static_cast<double>(size);
    std::uint16_t seq = 0;
    bool marker = true;
    if (rtp_header_fields(packet, &seq, &last_sent_timestamp_, &marker)) {
      last_sent_ends_frame_ = marker;
    }
    // The sink runs under lock_, so it must not call back into this handler.
    send(std::move(packet));
  }
}

// Outputs are written only on success, so callers' defaults survive a packet that is too short or
// not RTP version 2.
bool rtp_header_fields(const RtpPacket& packet, std::uint16_t* seq, std::uint32_t* timestamp,
                       bool* marker) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return false;
  *marker = (packet[1] & 0x80) != 0;
  *seq = static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
  *timestamp = (std::uint32_t{packet[4]} << 24) | (std::uint32_t{packet[5]} << 16) |
               (std::uint32_t{packet[6]} << 8) | packet[7];
  return true;
}

// Writes in network byte order without a size check; the caller must have validated the header.
void rtp_set_sequence(RtpPacket& packet, std::uint16_t seq) {
  packet[2] = static_cast<std::uint8_t>(seq >> 8);
  packet[3] = static_cast<std::uint8_t>(seq & 0xff);
}

// ---- tracks, by id ---------------------------------------------------------------------

namespace {

struct Track {
  PacketSend sink;
  std::shared_ptr<PacingHandler> pacer;
  std::function<void()> clear_history;
};

std::mutex s_tracks_mu;
std::map<int, Track> s_tracks;
// Ids are not reused after deletion, so a stale id cannot reach a newer track.
int s_next_track = 1;
PacerScheduler s_test_scheduler;

constexpr int kInvalid = -1;

int invalid(const char* reason) {
  my_zlog_warn("%s", reason);
  return kInvalid;
}

// The returned shared_ptr keeps the handler alive even if the track is deleted meanwhile.
std::shared_ptr<PacingHandler> pacer_of(int track) {
  std::lock_guard<std::mutex> guard(s_tracks_mu);
  const auto it = s_tracks.find(track);
  return it != s_tracks.end() ? it->second.pacer : nullptr;
}

}  // namespace

int rtc_track_add(PacketSend sink) {
  std::lock_guard<std::mutex> guard(s_tracks_mu);
  const int id = s_next_track++;
  s_tracks[id] = Track{std::move(sink), nullptr, nullptr};
  return id;
}

int rtcDeleteTrack(int track) {
  std::lock_guard<std::mutex> guard(s_tracks_mu);
  if (s_tracks.erase(track) == 0) return invalid("Track ID does not exist");
  return 0;
}

int rtc_track_send(int track, std::vector<RtpPacket> packets) {
  PacketSend sink;
  std::shared_ptr<PacingHandler> pacer;
  {
    std::lock_guard<std::mutex> guard(s_tracks_mu);
    const auto it = s_tracks.find(track);
    // Packets still leaving a torn-down peer: nothing to say about them.
    if (it == s_tracks.end()) return kInvalid;
    // Copied so that sending happens outside s_tracks_mu: a slow sink does not block other tracks.
    sink = it->second.sink;
    pacer = it->second.pacer;
  }
  if (pacer) {
    pacer->outgoing(packets, sink);
  } else {
    for (auto& packet : packets) sink(std::move(packet));
  }
  return 0;
}

int rtc_track_set_history_clear(int track, std::function<void()> clear_history) {
  std::lock_guard<std::mutex> guard(s_tracks_mu);
  const auto it = s_tracks.find(track);
  if (it == s_tracks.end()) return invalid("Track ID does not exist");
  it->second.clear_history = std::move(clear_history);
  return 0;
}

// Chaining again replaces the handler with one that has an empty queue. The scheduler is fixed
// here, so a later rtc_pacing_scheduler_set affects only handlers chained after it.
int rtcChainPacingHandler(int track, unsigned int bits_per_second, unsigned int send_interval_ms) {
  if (bits_per_second == 0 || send_interval_ms == 0) {
    return invalid("Pacing bitrate and interval must be positive");
  }
  std::lock_guard<std::mutex> guard(s_tracks_mu);
  const auto it = s_tracks.find(track);
  if (it == s_tracks.end()) return invalid("Track ID does not exist");
  it->second.pacer = std::make_shared<PacingHandler>(
      static_cast<double>(bits_per_second), std::chrono::milliseconds(send_interval_ms),
      s_test_scheduler ? s_test_scheduler : pacer_default_scheduler());
  return 0;
}

int rtcSetPacingBitrate(int track, unsigned int bits_per_second) {
  if (bits_per_second == 0) return invalid("Pacing bitrate must be positive");
  const auto pacer = pacer_of(track);
  if (!pacer) return invalid("Pacing handler does not exist");
  pacer->setBitrate(static_cast<double>(bits_per_second));
  return 0;
}

int rtcGetPacingQueueStats(int track, unsigned int* packets, unsigned int* bytes) {
  const auto pacer = pacer_of(track);
  if (!pacer) return invalid("Pacing handler does not exist");
  std::size_t n = 0, b = 0;
  pacer->getQueueStats(&n, &b);
  // Saturates instead of wrapping when a count exceeds unsigned int.
  const auto fit = [](std::size_t v) {
    return v > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(v);
  };
  if (packets != nullptr) *packets = fit(n);
  if (bytes != nullptr) *bytes = fit(b);
  return 0;
}

// Returns the number of packets dropped, or -1 without a pacer. The history callback runs after
// the queue is cleared, even if nothing was dropped, and outside s_tracks_mu.
int rtcClearPacingQueue(int track) {
  std::shared_ptr<PacingHandler> pacer;
  std::function<void()> clear_history;
  {
    std::lock_guard<std::mutex> guard(s_tracks_mu);
    const auto it = s_tracks.find(track);
    if (it != s_tracks.end()) {
      pacer = it->second.pacer;
      clear_history = it->second.clear_history;
    }
  }
  if (!pacer) return invalid("Pacing handler does not exist");
  const std::size_t dropped = pacer->clear();
  if (clear_history) clear_history();
  return static_cast<int>(std::min<std::size_t>(dropped, INT_MAX));
}

void rtc_pacing_scheduler_set(PacerScheduler scheduler) {
  std::lock_guard<std::mutex> guard(s_tracks_mu);
  s_test_scheduler = std::move(scheduler);
}

// ---- RTP and RTCP details ---------------------------------------------------------------

bool rtp_set_abs_send_time(RtpPacket& packet, int id, std::int64_t now_us) {
  constexpr std::size_t kFixedHeader = 12;
  if (id < 1 || id > 14 || packet.size() < kFixedHeader || (packet[0] >> 6) != 2 ||
      (packet[0] & 0x10) != 0) {
    return false;
  }
  const std::size_t header = kFixedHeader + std::size_t{4} * (packet[0] & 0x0F);
  if (packet.size() < header) return false;
  const auto t = static_cast<std::uint32_t>(((now_us << 18) / 1'000'000) & 0xFFFFFF);
  const std::uint8_t ext[8] = {0xBE,
                               0xDE,
                               0x00,
                               0x01,
                               static_cast<std::uint8_t>((id << 4) | 2),
                               static_cast<std::uint8_t>(t >> 16),
                               static_cast<std::uint8_t>(t >> 8),
                               static_cast<std::uint8_t>(t)};
  packet.insert(packet.begin() + static_cast<std::ptrdiff_t>(header), std::begin(ext),
                std::end(ext));
  packet[0] |= 0x10;
  return true;
}

bool remb_bitrate_from_fci(const std::uint8_t* fci, std::size_t size, std::uint32_t* bps) {
  if (fci == nullptr || size < 8 || fci[0] != 'R' || fci[1] != 'E' || fci[2] != 'M' ||
      fci[3] != 'B') {
    return false;
  }
  // Six bits of exponent, then 18 of mantissa: bytes 0x0B 0xD0 0x90 give 250,000 << 2, or
  // 1,000,000 bit/s.
  const unsigned exp = fci[5] >> 2;
  const std::uint64_t mantissa =
      (static_cast<std::uint64_t>(fci[5] & 0x03) << 16) | (fci[6] << 8) | fci[7];
  // Up to exponent 45 the shifted mantissa fits in 63 bits; larger exponents saturate, and the
  // result is then capped to 32 bits.
  const std::uint64_t value = exp >= 46 ? UINT64_MAX : mantissa << exp;
  if (bps != nullptr) *bps = static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
  return true;
}
