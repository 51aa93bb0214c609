// The send path on a link whose capacity steps: 1.0, 2.5, 0.6 and 1.0 Mbit/s
// at 0, 40, 60 and 80 s, a 300 ms drop-tail queue (tbf on the device's end
// of a veth pair to a network namespace of the test's own), once per phone
// (aiortc, headless Chromium) and per rate controller. scripts/bench link
// runs it: what it prints per step, and a time series per run for the plot
// (RCAGENT_LINK_OUT names the directory).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/sim_camera.h"
#include "tests/support/aiortc_phone.h"
#include "tests/support/link_phone.h"
#include "tests/support/shaped_link.h"
#include "tests/unit/streaming/push_fixture.h"

namespace {

// Measures how the send path follows a link whose rate changes under it, and how old pictures are
// on a link without shaping. A raw socket counts packets leaving the device's end, a sampler
// thread records those counts with the link's own counters, and the phone reports its decoded
// pictures. After the run the test brings log times, samples and pictures onto the monotonic clock
// in microseconds and works out each figure from time windows. The link must outlive the capture,
// and the capture the sampler, as each is read by the next one's thread.
struct capacity_step {
  double at_s;
  std::uint32_t kbps;
};
// RMCAT's variable-capacity case, one link.
const std::vector<capacity_step> kSteps = {{0, 1000}, {40, 2500}, {60, 600}, {80, 1000}};
// Closes the last step, which has no successor to end it: 80 to 100 s, of which the last 10 s are
// its steady state.
constexpr double kEndS = 100;
// The last seconds of each step count as its steady state.
constexpr double kSteadyS = 10;

// The scale of the schedule (RCAGENT_LINK_STEPS_SCALE, 1: as above; 0.25
// for a quick look).
double schedule_scale() {
  const char* env = std::getenv("RCAGENT_LINK_STEPS_SCALE");
  // atof gives 0 for text that is not a number, so such text, zero and negative values all fall
  // back to 1.
  const double s = env != nullptr ? std::atof(env) : 1.0;
  return s > 0 ? s : 1.0;
}

// Milliseconds since local midnight, the form in which log times are compared: 01:02:03.456 gives
// 3723456. It starts again from 0 at midnight, so an offset taken from it holds within one day
// only.
long long now_of_day_ms() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return ((tm.tm_hour * 60LL + tm.tm_min) * 60 + tm.tm_sec) * 1000 + ms;
}

// What the link passes to the phone, packet by packet as it leaves the
// device's end (after the shaping): all bytes, and the bytes of packets whose
// RTP payload type is one of `rtx` (retransmissions).
class delivered_counter {
 public:
  // Opens a packet socket bound to one interface. If the socket or the bind fails, fd_ is -1, no
  // thread starts and both counts stay 0.
  delivered_counter(const std::string& dev, std::set<int> rtx) : rtx_(std::move(rtx)) {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_ALL);
    a.sll_ifindex = static_cast<int>(::if_nametoindex(dev.c_str()));
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~delivered_counter() {
    // The thread must have ended before the descriptor is closed, or it could poll a number that
    // has since been given to something else.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint64_t all() const { return all_; }
  std::uint64_t rtx() const { return rtx_bytes_; }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "link-capture");
    unsigned char buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout bounds how long the destructor waits: stop_ is looked at again at least every
      // 100 ms, even on a silent link.
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A socket for all protocols also sees packets arriving from the phone; only those going out
      // belong in the count.
      if (n <= 0 || from.sll_pkttype != PACKET_OUTGOING) continue;
      all_ += static_cast<std::uint64_t>(n);
      // Ethernet, IPv4, UDP, then RTP: version 2, payload type in byte 1.
      if (n < 14 + 20 + 8 + 12 || buf[14 + 9] != 17) continue;
      // The low four bits of the first IP byte give the header length in 32-bit words: 0x45 means
      // 5 * 4 = 20 bytes, so UDP starts at 34 and RTP at 42.
      const std::size_t ip = 14, udp = ip + (buf[ip] & 15u) * 4u, rtp = udp + 8;
      // Checked again because IP options can push the header past the 20 bytes assumed above. The
      // version bits leave out STUN and DTLS, which share the port and have 0 there.
      if (static_cast<std::size_t>(n) < rtp + 12 || (buf[rtp] >> 6) != 2) continue;
      // The mask removes the marker bit: 0xE1 becomes 97. RTCP also carries version 2, but its
      // types 200 to 207 become 72 to 79, below the dynamic payload types from 96 up.
      if (rtx_.count(buf[rtp + 1] & 0x7f) != 0) rtx_bytes_ += static_cast<std::uint64_t>(n);
    }
  }
  const std::set<int> rtx_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  // Written by the capture thread and read by the sampler's, hence atomic.
  std::atomic<std::uint64_t> all_{0}, rtx_bytes_{0};
  std::thread thread_;
};

// The payload types the device's answer gives retransmissions (apt=).
std::set<int> rtx_payload_types(const std::vector<rctest::ws_frame>& frames) {
  // Takes the number before apt=, not the one after it: "a=fmtp:97 apt=96" yields 97, the
  // retransmission type for 96. Repeated descriptions collapse in the set.
  std::set<int> out;
  const std::regex apt("a=fmtp:([0-9]+) apt=");
  for (const auto& f : frames) {
    if (f.text.find("\"description\"") == std::string::npos) continue;
    for (std::sregex_iterator it(f.text.begin(), f.text.end(), apt), end; it != end; ++it) {
      out.insert(std::stoi((*it)[1]));
    }
  }
  return out;
}

// The link's counters every 100 ms, on a thread of its own.
struct link_sample {
  std::int64_t mono_us;
  std::uint64_t delivered;  // bytes the link passed to the phone
  std::uint64_t offered;    // bytes the device handed to the link (passed, dropped, waiting)
  std::uint64_t captured;   // bytes seen leaving towards the phone
  std::uint64_t rtx;        // ... of them retransmissions
};

// Keeps references to the link and the capture, so both must be declared before it. The destructor
// joins the thread, after which neither is read again.
class link_sampler {
 public:
  link_sampler(const rctest::shaped_link& link, const delivered_counter& capture)
      : link_(link), capture_(capture) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "link-sampler");
      while (!stop_) {
        const auto c = link_.counters();
        // A failed reading leaves a gap instead of a false zero; rate_kbps then uses the last
        // sample before the gap.
        if (c.ok) {
          // The link counts drops in packets only, so their bytes are estimated from the mean size
          // sent: 1,000,000 bytes in 1000 packets and 5 drops add 5000 bytes. Until a packet has
          // been sent, 1200 is assumed.
          const double per_packet = c.sent_packets > 0 ? static_cast<double>(c.sent_bytes) /
                                                             static_cast<double>(c.sent_packets)
                                                       : 1200.0;
          link_sample s{clock_mono_ms() * 1000, c.sent_bytes,
                        c.sent_bytes + c.backlog_bytes +
                            static_cast<std::uint64_t>(per_packet * c.dropped_packets),
                        capture_.all(), capture_.rtx()};
          // Taken only for the append, so a slow reading of the link does not hold up samples().
          std::lock_guard<std::mutex> guard(mu_);
          samples_.push_back(s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~link_sampler() {
    stop_ = true;
    thread_.join();
  }
  std::vector<link_sample> samples() {
    // Returns a copy under the lock, since the thread may still be appending while the caller
    // walks the result.
    std::lock_guard<std::mutex> guard(mu_);
    return samples_;
  }

 private:
  const rctest::shaped_link& link_;
  const delivered_counter& capture_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<link_sample> samples_;
  std::thread thread_;
};

// Rate (kbit/s) over (from, to] from cumulative byte samples.
double rate_kbps(const std::vector<link_sample>& s, std::int64_t from_us, std::int64_t to_us,
                 std::uint64_t link_sample::*field) {
  // Uses the last sample at or before each bound, which needs the samples in time order. The
  // result is -1 when nothing precedes the start or both bounds fall on the same sample.
  const link_sample* a = nullptr;
  const link_sample* b = nullptr;
  for (const auto& x : s) {
    if (x.mono_us <= from_us) a = &x;
    if (x.mono_us <= to_us) b = &x;
  }
  if (a == nullptr || b == nullptr || b->mono_us <= a->mono_us) return -1;
  // Divides by the time between the samples themselves, not between the bounds, so uneven sampling
  // does not skew the rate. 62,500 bytes in 500,000 µs give 62,500 * 8000 / 500,000 = 1000 kbit/s.
  return static_cast<double>((*b).*field - (*a).*field) * 8000.0 /
         static_cast<double>(b->mono_us - a->mono_us);
}

// Nearest-rank percentile of microsecond values, in milliseconds, or -1 for none. Of 10 values, 50
// picks rank (500 + 99) / 100 = 5 and 95 picks rank 10. The vector is passed by value because it
// is sorted here.
double percentile_ms(std::vector<std::int64_t> v, int pct) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const std::size_t rank = (v.size() * static_cast<std::size_t>(pct) + 99) / 100;
  return static_cast<double>(v[std::max<std::size_t>(rank, 1) - 1]) / 1000.0;
}

struct run_kind {
  const char* phone;       // "aiortc" or "chromium"
  const char* controller;  // [streaming] rate_controller
};

class CapacitySteps : public PushTest, public ::testing::WithParamInterface<run_kind> {
 protected:
  void SetUp() override {
    PushTest::SetUp();
    rtc_client_stand_in_set(std::nullopt);
  }
  void TearDown() override {
    PushTest::TearDown();
    rtc_client_stand_in_set(RtcStandInBehaviour{});
    sim_camera_reset();
  }

  // The target's changes as (monotonic µs, kbps), from the log.
  std::vector<std::pair<std::int64_t, std::uint32_t>> targets(long long mono_minus_day_ms) const {
    std::vector<std::pair<std::int64_t, std::uint32_t>> out;
    const std::string key = "libdatachannel: bitrate control -> target=";
    // The times are read before the log text, so the text may hold newer matching lines; the check
    // on i drops those. i advances on every matching line, even one without a value, to keep lines
    // and times paired.
    const auto times = log_times(key);
    std::size_t i = 0;
    for (const auto& line : rctest::split_lines(log())) {
      const auto at = line.find(key);
      if (at == std::string::npos || i >= times.size()) continue;
      // The key itself holds the first arrow, so the search goes on to the second one, whose
      // number is the new target. A line going on with 1060->900 yields 900.
      const char* arrow = std::strstr(line.c_str() + at, "->");
      arrow = arrow != nullptr ? std::strstr(arrow + 2, "->") : nullptr;
      if (arrow != nullptr) {
        out.emplace_back((times[i] + mono_minus_day_ms) * 1000,
                         static_cast<std::uint32_t>(std::strtoul(arrow + 2, nullptr, 10)));
      }
      ++i;
    }
    return out;
  }
};

TEST_P(CapacitySteps, DISABLED_RmcatSteps) {
  const run_kind kind = GetParam();
  const double scale = schedule_scale();
  // The link already runs at the first step's rate, which is why the loop over the steps below
  // starts at 1.
  rctest::shaped_link link(std::to_string(kSteps.front().kbps) + "kbit", "300ms");
  if (!link.ok()) GTEST_SKIP() << "no network namespace here: " << link.why();
  settings_set("streaming", "sim_camera", "nv12_720p24");
  sim_camera_reset();
  // Until the setting exists, both runs measure the one controller there is.
  const bool known = settings_set("streaming", "rate_controller", kind.controller);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  std::unique_ptr<rctest::link_phone> phone =
      rctest::make_link_phone(kind.phone, *server, ca, link, root.path());
  ASSERT_TRUE(phone->start(60000)) << phone->why() << "\n" << log();
  ASSERT_TRUE(phone->wait_frames(1, 60000)) << phone->why() << "\n" << log();
  // The payload types come from the device's answer, so this has to follow the first decoded
  // picture, by which time the answer has been exchanged.
  delivered_counter capture(link.device_dev(), rtx_payload_types(server->frames()));
  link_sampler sampler(link, capture);
  // Added to a log line's time of day, this gives monotonic time. With 500,000 on the monotonic
  // clock and 36,000,000 in the day it is -35,500,000, and a line at 36,002,000 falls at 502,000.
  const long long mono_minus_day = clock_mono_ms() - now_of_day_ms();
  const std::int64_t t0 = clock_mono_ms() * 1000;
  // Turns schedule seconds into monotonic microseconds: at a scale of 0.25 the step at 40 s comes
  // 10 s after t0.
  const auto at = [&](double s) { return t0 + static_cast<std::int64_t>(s * scale * 1e6); };
  for (std::size_t i = 1; i < kSteps.size(); ++i) {
    // Each wait is worked out afresh from t0, so the time taken by changing the rate does not add
    // up over the steps.
    std::this_thread::sleep_until(
        std::chrono::steady_clock::now() +
        std::chrono::microseconds(at(kSteps[i].at_s) - clock_mono_ms() * 1000));
    ASSERT_TRUE(link.change_rate(std::to_string(kSteps[i].kbps) + "kbit"));
  }
  std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                std::chrono::microseconds(at(kEndS) - clock_mono_ms() * 1000));
  const auto frames = phone->decoded();
  const auto plis = phone->key_frame_requests();
  const auto key_frames = phone->key_frames();
  const auto samples = sampler.samples();
  const auto changes = targets(mono_minus_day);
  const auto capacity_at = [&](std::int64_t t) {
    // The last step already begun wins, which relies on kSteps being in ascending order.
    std::uint32_t c = kSteps.front().kbps;
    for (const auto& s : kSteps) {
      if (t >= at(s.at_s)) c = s.kbps;
    }
    return c;
  };
  const auto target_at = [&](std::int64_t t) {
    // Holds until the first logged change; after that the latest change at or before t applies.
    std::uint32_t v = 1060;
    for (const auto& c : changes) {
      if (c.first <= t) v = c.second;
    }
    return v;
  };
  const auto frames_in = [&](std::int64_t from, std::int64_t to) {
    int n = 0;
    // The start is excluded and the end included, so a picture on the border of two adjoining
    // windows is counted once.
    for (const auto& f : frames) n += f.decoded_us > from && f.decoded_us <= to ? 1 : 0;
    return n;
  };
  // The longest time without a new picture inside [from, to).
  const auto longest_freeze = [&](std::int64_t from, std::int64_t to) {
    // The window's edges count as pictures, so a freeze running into or out of it is seen. In 0 to
    // 10 s with pictures at 2 and 3 s the gaps are 2, 1 and 7 s, giving 7000 ms; with no picture
    // it is the whole window.
    std::int64_t last = from, longest = 0;
    for (const auto& f : frames) {
      if (f.decoded_us <= from) continue;
      if (f.decoded_us >= to) break;
      longest = std::max(longest, f.decoded_us - last);
      last = f.decoded_us;
    }
    return std::max(longest, to - last) / 1000;
  };

  std::printf("\n== %s phone, controller %s%s, steps x%.2f ==\n", kind.phone, kind.controller,
              known ? "" : " (setting not known to this build: the send path's one controller)",
              scale);
  std::printf(
      "step | capacity | send below capacity after | moving (12 fps) after | longest freeze "
      "| fps | steady: utilisation | fps | longest freeze | capture->decoded p50/p95 | "
      "phone hold p50 | key frames asked/decoded | retransmissions in what the link passed\n");
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    const std::int64_t from = at(kSteps[i].at_s);
    const std::int64_t to = at(i + 1 < kSteps.size() ? kSteps[i + 1].at_s : kEndS);
    // Both lengths are scaled, so the first step's steady part is 30 to 40 s at scale 1 and 7.5 to
    // 10 s at 0.25. The maximum keeps it from reaching into the step before.
    const std::int64_t steady =
        std::max(from, to - static_cast<std::int64_t>(kSteadyS * scale * 1e6));
    const double cap = kSteps[i].kbps;
    // The offered rate over the last 500 ms, every 100 ms from the step on.
    long long below_ms = -1;
    for (std::int64_t t = from; t <= to && below_ms < 0; t += 100000) {
      // Just after a step the window still holds traffic from before it, so the time found
      // includes up to 500 ms of averaging. A negative rate means too few samples and does not
      // count as below capacity.
      const double r = rate_kbps(samples, t - 500000, t, &link_sample::offered);
      if (r >= 0 && r < cap) below_ms = (t - from) / 1000;
    }
    long long moving_ms = -1;
    for (const auto& f : frames) {
      // Starting one second in keeps the whole counting window inside the step, so pictures from
      // before it cannot help reach 12. The earliest possible result is therefore 1000 ms.
      if (f.decoded_us < from + 1000000 || f.decoded_us > to) continue;
      if (frames_in(f.decoded_us - 1000000, f.decoded_us) >= 12) {
        moving_ms = (f.decoded_us - from) / 1000;
        break;
      }
    }
    std::vector<std::int64_t> glass, hold;
    int keys = 0;
    for (const auto k : key_frames) keys += k > from && k <= to ? 1 : 0;
    for (const auto& f : frames) {
      if (f.decoded_us <= steady || f.decoded_us > to) continue;
      // A negative value marks a picture without a reading; it is left out here but still counts
      // towards the picture rate.
      if (f.glass_us >= 0) glass.push_back(f.glass_us);
      if (f.hold_us >= 0) hold.push_back(f.hold_us);
    }
    int asked = 0;
    for (const auto p : plis) asked += p > from && p <= to ? 1 : 0;
    const double received = rate_kbps(samples, steady, to, &link_sample::delivered);
    // Both this and the retransmission rate come from the packet capture, so their ratio compares
    // bytes counted in the same way; utilisation uses the link's own counter.
    const double captured = rate_kbps(samples, from, to, &link_sample::captured);
    const double rtx = rate_kbps(samples, from, to, &link_sample::rtx);
    const auto ms = [](double v) {
      char b[32];
      std::snprintf(b, sizeof b, "%.0f ms", v);
      return v < 0 ? std::string("none") : std::string(b);
    };
    const auto ms1 = [](double v) {
      char b[32];
      std::snprintf(b, sizeof b, "%.1f", v);
      return v < 0 ? std::string("-") : std::string(b);
    };
    std::printf(
        "%zu | %.1f Mbit/s at %.0f s | %s | %s | %s | %.1f | %.0f %% | %.1f | %s | %s / %s ms | "
        "%s ms | %d / %d | %.0f %%\n",
        i + 1, cap / 1000, kSteps[i].at_s * scale, ms(static_cast<double>(below_ms)).c_str(),
        ms(static_cast<double>(moving_ms)).c_str(),
        ms(static_cast<double>(longest_freeze(from, to))).c_str(),
        frames_in(from, to) * 1e6 / static_cast<double>(to - from), received * 100 / cap,
        frames_in(steady, to) * 1e6 / static_cast<double>(to - steady),
        ms(static_cast<double>(longest_freeze(steady, to))).c_str(),
        ms1(percentile_ms(glass, 50)).c_str(), ms1(percentile_ms(glass, 95)).c_str(),
        ms1(percentile_ms(hold, 50)).c_str(), asked, keys,
        captured > 0 ? rtx * 100 / captured : 0.0);
  }
  std::printf("device: IDRs asked of the encoder on PLI %d, backlog drops %d, target changes %zu\n",
              count("libdatachannel: RTCP PLI -> MPP IDR"), count("libdatachannel: pacing backlog"),
              changes.size());

  if (const char* dir = std::getenv("RCAGENT_LINK_OUT")) {
    std::ofstream csv(std::string(dir) + "/" + kind.phone + "-" + kind.controller + ".csv");
    csv << "t_s,capacity_kbps,target_kbps,sent_kbps,received_kbps,decoded_fps\n";
    for (std::int64_t t = t0 + 500000; t <= at(kEndS); t += 250000) {
      const double offered = rate_kbps(samples, t - 500000, t, &link_sample::offered);
      const double received = rate_kbps(samples, t - 500000, t, &link_sample::delivered);
      // Dividing by the scale puts time back on the unscaled schedule, so runs at different scales
      // share one axis. A rate of -1 marks a window without enough samples.
      csv << static_cast<double>(t - t0) / 1e6 / scale << "," << capacity_at(t) << ","
          << target_at(t) << "," << offered << "," << received << "," << frames_in(t - 1000000, t)
          << "\n";
    }
  }
  if (std::getenv("RCAGENT_LINK_LOG") != nullptr) std::printf("%s\n", log().c_str());
  EXPECT_GT(frames.size(), 0u);
}

// On an unlimited link (the same veth pair, no shaping): capture -> shown at
// each phone over 60 s (RCAGENT_GLASS_SECONDS) after a 10 s warm-up, with
// what the phone itself held each picture before decoding it (aiortc's
// jitter buffer waits for the next picture's first packet), and how long the
// target took to reach 3 Mbit/s.
TEST_P(CapacitySteps, DISABLED_UnlimitedGlass) {
  const run_kind kind = GetParam();
  // This rate is in force only until the shaping is lifted below, which happens before start() so
  // that no media crosses a shaped link.
  rctest::shaped_link link("1000kbit", "300ms");
  if (!link.ok()) GTEST_SKIP() << "no network namespace here: " << link.why();
  ASSERT_TRUE(link.set_rate(""));
  settings_set("streaming", "sim_camera", "nv12_720p24");
  sim_camera_reset();
  const bool known = settings_set("streaming", "rate_controller", kind.controller);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  std::unique_ptr<rctest::link_phone> phone =
      rctest::make_link_phone(kind.phone, *server, ca, link, root.path());
  ASSERT_TRUE(phone->start(60000)) << phone->why() << "\n" << log();
  ASSERT_TRUE(phone->wait_frames(1, 60000)) << phone->why() << "\n" << log();
  const long long mono_minus_day = clock_mono_ms() - now_of_day_ms();
  // The wait above guarantees at least one picture, so front() is valid. This is the zero point
  // for the time to 3 Mbit/s.
  const std::int64_t first = phone->decoded().front().decoded_us;
  const char* env = std::getenv("RCAGENT_GLASS_SECONDS");
  // Text that is not a number reads as 0 and so becomes one second, which also keeps the duration
  // from being zero or negative.
  const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 60;
  std::this_thread::sleep_for(std::chrono::seconds(10));
  // Pictures decoded in the warm-up are left out by index: those already listed now lie before
  // this position.
  const std::size_t from = phone->decoded().size();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto frames = phone->decoded();
  std::vector<std::int64_t> glass, hold, net;
  for (std::size_t i = from; i < frames.size(); ++i) {
    if (frames[i].glass_us >= 0) glass.push_back(frames[i].glass_us);
    if (frames[i].hold_us >= 0) hold.push_back(frames[i].hold_us);
    if (frames[i].glass_us >= 0 && frames[i].hold_us >= 0) {
      // Subtracted per picture, because the 95th percentiles of age and hold may come from
      // different pictures and their difference would describe neither.
      net.push_back(frames[i].glass_us - frames[i].hold_us);
    }
  }
  long long to_3m_ms = -1, remb_to_3m_ms = -1;
  const auto rembs = log_times("libdatachannel: RTCP REMB");
  for (const auto& c : targets(mono_minus_day)) {
    if (c.second >= 3000) {
      to_3m_ms = (c.first - first) / 1000;
      // Change times are monotonic microseconds while the log's are milliseconds of the day, so
      // one is divided and the other shifted before they are subtracted. Both results stay -1 if
      // no change reaches 3000.
      if (!rembs.empty()) remb_to_3m_ms = c.first / 1000 - (rembs.front() + mono_minus_day);
      break;
    }
  }
  std::printf(
      "\n== unlimited, %s phone, controller %s%s: %zu pictures in %d s (%zu stamps read)\n"
      "capture -> shown p50 %.1f ms, p95 %.1f ms, p99 %.1f ms, max %.1f ms\n"
      "the phone's own hold before decoding p50 %.1f ms, p95 %.1f ms; capture -> shown less "
      "that hold, picture by picture: p50 %.1f ms, p95 %.1f ms\n"
      "target at 3 Mbit/s %lld ms after the first picture (%lld ms after the first REMB line)\n",
      kind.phone, kind.controller, known ? "" : " (setting not known to this build)",
      frames.size() - from, seconds, glass.size(), percentile_ms(glass, 50),
      percentile_ms(glass, 95), percentile_ms(glass, 99), percentile_ms(glass, 100),
      percentile_ms(hold, 50), percentile_ms(hold, 95), percentile_ms(net, 50),
      percentile_ms(net, 95), to_3m_ms, remb_to_3m_ms);
  EXPECT_FALSE(glass.empty());
}

// The names become aiortc_adaptive and the like. GoogleTest accepts only letters, digits and
// underscores there, so a new phone or controller string must keep to them.
INSTANTIATE_TEST_SUITE_P(
    LinkSteps, CapacitySteps,
    ::testing::Values(run_kind{"aiortc", "adaptive"}, run_kind{"aiortc", "classic"},
                      run_kind{"chromium", "adaptive"}, run_kind{"chromium", "classic"}),
    [](const auto& p) { return std::string(p.param.phone) + "_" + p.param.controller; });

}  // namespace
