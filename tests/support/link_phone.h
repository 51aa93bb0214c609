// A phone behind a shaped link, of either kind, for the send path's
// benchmarks: aiortc (its own process, signaling through the test) or
// headless Chromium (the signaling server's phone page, in the link's
// network namespace). Both report every picture they show with the time it
// came and, read from the simulated camera's stamp, its age.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json-glib/json-glib.h>

#include "platform/clock.h"
#include "platform/gobject_ptr.h"
#include "platform/unique_fd.h"
#include "tests/support/aiortc_phone.h"
#include "tests/support/browser_support.h"
#include "tests/support/chromium_phone_js.h"
#include "tests/support/shaped_link.h"
#include "tests/support/signaling_server.h"
#include "tests/support/test_support.h"

namespace rctest {

// Lets a benchmark drive either kind of phone through the same calls: start() first, then
// wait_frames() until enough pictures have come, then the lists. The lists are returned by value,
// so a caller can go through them while the phone goes on reporting. Times are in CLOCK_MONOTONIC
// µs so that they can be compared with the sending side's own.
class link_phone {
 public:
  virtual ~link_phone() = default;
  // Offers; false (and why()) when the phone could not start.
  virtual bool start(int timeout_ms) = 0;
  virtual bool wait_frames(int n, int timeout_ms) = 0;
  // Every picture shown so far (key: unknown, see key_frames()).
  virtual std::vector<decoded_frame> decoded() = 0;
  // CLOCK_MONOTONIC µs of each key-frame request the phone sent and each key
  // frame it decoded (to the phone's reporting period).
  virtual std::vector<std::int64_t> key_frame_requests() = 0;
  virtual std::vector<std::int64_t> key_frames() = 0;
  virtual std::string why() { return why_; }

 protected:
  // Set by start() just before it returns false.
  std::string why_;
};

class aiortc_link_phone : public link_phone {
 public:
  aiortc_link_phone(signaling_server& server, const shaped_link& link)
      : phone_(server, {"--stamps"}, false, link.phone()) {}
  bool start(int timeout_ms) override {
    if (phone_.send_offer(timeout_ms) > 0) return true;
    why_ = "no offer from the aiortc phone";
    return false;
  }
  bool wait_frames(int n, int timeout_ms) override {
    return phone_.wait_event("frame", n, timeout_ms);
  }
  std::vector<decoded_frame> decoded() override { return phone_.decoded(); }
  std::vector<std::int64_t> key_frame_requests() override { return phone_.key_frame_requests(); }
  // The aiortc phone marks key frames one by one, so this list is a filter over decoded() and
  // carries the same times, unlike the Chromium phone, which has to work from counters.
  std::vector<std::int64_t> key_frames() override {
    std::vector<std::int64_t> out;
    for (const auto& f : phone_.decoded()) {
      if (f.key) out.push_back(f.decoded_us);
    }
    return out;
  }

 private:
  aiortc_phone phone_;
};

// Connections to 127.0.0.1:`port` inside a network namespace, relayed to
// 127.0.0.1:`port` of this one: the phone reaches the signaling server
// without its signaling going over the shaped link.
class netns_port_relay {
 public:
  // Opens the listener inside the namespace, then starts accepting. A failure to open the
  // namespace, enter it, bind or listen leaves listener_ empty: no accept thread starts and ok()
  // is false.
  netns_port_relay(const std::string& netns, int port) : port_(port) {
    std::thread make([&] {
      const unique_fd ns(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
      // setns moves just the calling thread, and a socket belongs to the namespace its thread was
      // in when it was created. The listener therefore stays in the phone's namespace after this
      // thread has ended, while accept_loop() can take its connections from the original one.
      if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
      listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      const int on = 1;
      ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::listen(listener_.get(), 16) != 0) {
        listener_.reset();
      }
    });
    make.join();  // a thread of its own: this one stays in its namespace
    if (listener_) accept_ = std::thread([this] { accept_loop(); });
  }
  // accept_ is joined before pipes_ is walked, because accept_loop() is what adds to that vector;
  // after the join nothing else touches it and it needs no lock. The threads look at stop_ between
  // polls of at most 100 ms.
  ~netns_port_relay() {
    stop_ = true;
    if (accept_.joinable()) accept_.join();
    for (auto& t : pipes_) t.join();
  }
  bool ok() const { return static_cast<bool>(listener_); }

 private:
  void accept_loop() {
    pthread_setname_np(pthread_self(), "netns-relay");
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      // The timeout is there for stop_: with an endless poll the destructor would wait for a
      // connection that may never come.
      if (::poll(&p, 1, 100) <= 0) continue;
      unique_fd in(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!in) continue;
      // Created on the accept thread, which never entered the phone's namespace, so this connects
      // to the server on the test's side.
      unique_fd out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      // Both descriptors close at the end of the pass, so the browser sees its connection end and
      // the relay goes on accepting.
      if (::connect(out.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      pipes_.emplace_back(&netns_port_relay::pump, this, std::move(in), std::move(out));
    }
  }
  // Copies bytes both ways on one thread and owns both sockets: they close when it returns. An end
  // of stream or an error on either side ends the whole connection, as there is no half-closed
  // state.
  void pump(unique_fd in, unique_fd out) {
    const int a = in.get();
    const int b = out.get();
    pthread_setname_np(pthread_self(), "netns-pipe");
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // POLLHUP and POLLERR also lead to a read, which then returns 0 or -1 and ends the loop;
        // if they were ignored, poll would return at once again and again.
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        const int to = i == 0 ? b : a;
        // A write may take fewer bytes than asked: of 16384 bytes it may take 10000, and the next
        // pass sends the other 6384.
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::write(to, buf + sent, static_cast<std::size_t>(n - sent));
          if (w <= 0) {
            done = true;
            break;
          }
          sent += w;
        }
      }
      if (done) break;
    }
  }

  int port_;
  unique_fd listener_;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> pipes_;
};

// The phone page for Chromium: offers to receive video with a data channel
// of its own, shows the video, reads the camera's stamp from every picture
// it is handed for showing (requestVideoFrameCallback) and sends them in
// batches with the wall-clock time they came: {"type":"report","frames":
// [[ms, stamp or -1], ...]}; its receiver's key-frame requests and decoded
// key frames from getStats: {"type":"report","at":ms,"pli":N,"keys":K}.
inline std::string chromium_link_phone_page() {
  // The stamp is 40 cells of 32x32 pixels in two rows of 20: 32 bits of µs, then 8 check bits. Bit
  // 21 is sampled from x=44, y=44, away from the cell's blurred edges, and is 1 when its 32
  // samples average above 126. The check is the XOR of the four bytes and 0xA5, so us=1 needs
  // 0xA4, and an all-black strip (0, 0) gives -1. A 640-pixel-wide picture has s=0.5, so its
  // 320x32 corner is stretched to the full canvas.
  return R"html(<!doctype html>
<html><body><video id="v" muted autoplay playsinline></video><script>
const ws = new WebSocket("wss://" + location.host + "/phone");
const pc = new RTCPeerConnection();
const report = (what) => {
  if (ws.readyState === 1) ws.send(JSON.stringify(Object.assign({type: "report"}, what)));
};
pc.addTransceiver("video", {direction: "recvonly"});
pc.createDataChannel("phone");
const video = document.getElementById("v");
const canvas = document.createElement("canvas");
canvas.width = 640;
canvas.height = 64;
const ctx = canvas.getContext("2d", {willReadFrequently: true});
let batch = [];
// The stamp is written into the 1280-pixel-wide capture; a picture the
// encoder scaled down carries it scaled with it.
const stampOf = () => {
  const s = Math.min(1, video.videoWidth / 1280);
  ctx.drawImage(video, 0, 0, 640 * s, 64 * s, 0, 0, 640, 64);
  const px = ctx.getImageData(0, 0, 640, 64).data;
  let us = 0, check = 0;
  for (let bit = 0; bit < 40; bit++) {
    const y0 = Math.floor(bit / 20) * 32 + 12, x0 = (bit % 20) * 32 + 12;
    let total = 0;
    for (let y = y0; y < y0 + 8; y += 2)
      for (let x = x0; x < x0 + 8; x++) {
        const i = (y * 640 + x) * 4;
        total += (px[i] + px[i + 1] + px[i + 2]) / 3;
      }
    const one = total > 126 * 32 ? 1 : 0;
    if (bit < 32) us = us * 2 + one; else check = check * 2 + one;
  }
  const x = ((us >>> 24) ^ (us >>> 16) ^ (us >>> 8) ^ us ^ 0xA5) & 0xFF;
  return x === check ? us : -1;
};
const onFrame = (now, meta) => {
  const at = performance.timeOrigin + (meta.presentationTime || now);
  let stamp = -1;
  try { stamp = stampOf(); } catch (e) {}
  batch.push([at, stamp]);
  video.requestVideoFrameCallback(onFrame);
};
pc.ontrack = (e) => {
  if (e.track.kind !== "video") return;
  video.srcObject = new MediaStream([e.track]);
  video.play().catch(() => {});
  video.requestVideoFrameCallback(onFrame);
};
)html" + std::string(kChromiumPhoneSignalingJs) +
         R"html(setInterval(async () => {
  if (batch.length) { report({frames: batch}); batch = []; }
  const stats = await pc.getStats();
  stats.forEach((r) => {
    if (r.type === "inbound-rtp" && r.kind === "video") {
      report({at: performance.timeOrigin + performance.now(), pli: r.pliCount || 0,
              keys: r.keyFramesDecoded || 0});
    }
  });
}, 250);
</script></body></html>
)html";
}

// The page's reports arrive as text messages at the signaling server; nothing is pushed to this
// class. parse() reads the new ones whenever a caller asks for a list, and mu_ guards what it
// builds. The server, CA and link are held by reference and must outlive the phone.
class chromium_link_phone : public link_phone {
 public:
  chromium_link_phone(signaling_server& server, const test_ca& ca, const shaped_link& link,
                      const std::string& dir)
      : server_(server), ca_(ca), link_(link), dir_(dir) {}
  // The browser's process group is ended first, then whatever still carries the profile, while
  // profile_ still exists. relay_ is declared before both and so is destroyed after them.
  ~chromium_link_phone() override {
    browser_.reset();
    if (profile_) profile_->kill_all();
  }

  bool start(int timeout_ms) override {
    // The page has to be in place before the browser is started with its address.
    server_.set_phone_page(chromium_link_phone_page());
    const std::string url = server_.phone_page_url();
    // Takes the digits after the last colon; atoi stops at the first other character, so an ending
    // of ":8443/x" gives 8443. The relay listens on the same port number, so the address works
    // unchanged inside the namespace.
    const int port = std::atoi(url.substr(url.rfind(':') + 1).c_str());
    relay_ = std::make_unique<netns_port_relay>(link_.netns(), port);
    if (!relay_->ok()) {
      why_ = "no relay for the signaling server in the phone's namespace";
      return false;
    }
    profile_ = std::make_unique<browser_profile>(dir_ + "/chromium-profile", ca_.ca_file);
    browser_ = std::make_unique<background_process>(
        std::vector<std::string>{"ip", "netns", "exec", link_.netns(), "/usr/bin/chromium",
                                 "--headless=new", "--no-sandbox", "--disable-gpu",
                                 "--no-first-run", "--autoplay-policy=no-user-gesture-required",
                                 "--user-data-dir=" + profile_->dir() + "/data",
                                 "--disable-features=WebRtcHideLocalIpsWithMdns", url},
        dir_ + "/chromium.out",
        std::map<std::string, std::string>{{"HOME", profile_->dir()},
                                           {"RCAGENT_BROWSER_PROFILE", profile_->dir()}});
    // reports_ grows only inside parse(), which decoded() calls, so the second half of the
    // condition is what makes the first come true. Any report counts, even one without pictures
    // such as a connection state: true means the page runs and reaches the server, not that video
    // is flowing.
    if (wait_until([&] { return reports_.load() > 0 || !decoded().empty(); }, timeout_ms)) {
      return true;
    }
    why_ = "Chromium sent nothing: " + read_file(dir_ + "/chromium.out").value_or("");
    return false;
  }
  // Counts pictures since the start, not since the last call: to wait for 30 more after 100, pass
  // 130.
  bool wait_frames(int n, int timeout_ms) override {
    return wait_until([&] { return static_cast<int>(decoded().size()) >= n; }, timeout_ms);
  }
  std::vector<decoded_frame> decoded() override {
    parse();
    std::lock_guard<std::mutex> guard(mu_);
    return frames_;
  }
  std::vector<std::int64_t> key_frame_requests() override {
    parse();
    std::lock_guard<std::mutex> guard(mu_);
    return plis_;
  }
  std::vector<std::int64_t> key_frames() override {
    parse();
    std::lock_guard<std::mutex> guard(mu_);
    return keys_;
  }

 private:
  // Wall-clock ms (the page's clock) to CLOCK_MONOTONIC µs.
  static std::int64_t mono_us_of_wall_ms(double wall_ms) {
    // The two clocks are read together to get their offset, at the time of parsing. With the wall
    // clock at 1,700,000,000 s and the monotonic one at 5000 s, a page time of 1,700,000,000,010
    // ms becomes 5,000,010,000 µs. If the wall clock is set between the picture and this call, the
    // result shifts by that step.
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const double offset_us =
        (static_cast<double>(real.tv_sec) - static_cast<double>(mono.tv_sec)) * 1e6 +
        static_cast<double>(real.tv_nsec - mono.tv_nsec) / 1e3;
    return static_cast<std::int64_t>(wall_ms * 1000.0 - offset_us);
  }

  void parse() {
    const auto all = server_.phone_frames();
    std::lock_guard<std::mutex> guard(mu_);
    // seen_ marks how far earlier calls got, so a message is taken once. A caller that comes with
    // an older, shorter copy of the list finds seen_ at or past its end and adds nothing.
    for (; seen_ < all.size(); ++seen_) {
      const std::string& t = all[seen_].text;
      if (t.find(R"("type":"report")") == std::string::npos) continue;
      ++reports_;
      const g_object_ptr<JsonParser> parser(json_parser_new());
      if (json_parser_load_from_data(parser.get(), t.c_str(), -1, nullptr)) {
        JsonObject* o = json_node_get_object(json_parser_get_root(parser.get()));
        if (json_object_has_member(o, "frames")) {
          JsonArray* list = json_object_get_array_member(o, "frames");
          for (guint i = 0; i < json_array_get_length(list); ++i) {
            JsonArray* f = json_array_get_array_element(list, i);
            decoded_frame d;
            d.decoded_us = mono_us_of_wall_ms(json_array_get_double_element(f, 0));
            const std::int64_t stamp = json_array_get_int_element(f, 1);
            // A picture without a readable stamp, or with the same stamp as the last one read, is
            // still listed but gets no age here, so a repeated picture does not count as a later
            // and slower one.
            if (stamp >= 0 && stamp != last_stamp_) {
              // The stamp holds the low 32 bits of a µs clock, which wrap about every 71.6
              // minutes; the mask takes the difference modulo 2^32. A time of 3*2^32+5000 with
              // stamp 1000 gives 4000 µs. A stamp slightly ahead of the time gives a value near
              // 2^32, which the limit below turns into -1.
              d.glass_us = (d.decoded_us - stamp) & 0xffffffffLL;
              last_stamp_ = stamp;
              // A picture torn by loss can pass the check byte by chance
              // (1 in 256): no picture is shown a minute after its capture.
              if (d.glass_us > 60'000'000) d.glass_us = -1;
            }
            frames_.push_back(d);
          }
        }
        if (json_object_has_member(o, "pli")) {
          const std::int64_t at = mono_us_of_wall_ms(json_object_get_double_member(o, "at"));
          const std::int64_t pli = json_object_get_int_member(o, "pli");
          const std::int64_t keys = json_object_get_int_member(o, "keys");
          // getStats gives running totals, so the growth since the last report becomes that many
          // entries with the same time: going from 2 to 5 adds three. The times are thus no finer
          // than the page's 250 ms timer.
          for (; pli_count_ < pli; ++pli_count_) plis_.push_back(at);
          for (; key_count_ < keys; ++key_count_) keys_.push_back(at);
        }
      }
    }
  }

  signaling_server& server_;
  const test_ca& ca_;
  const shaped_link& link_;
  std::string dir_;
  std::unique_ptr<netns_port_relay> relay_;
  std::unique_ptr<browser_profile> profile_;
  std::unique_ptr<background_process> browser_;
  std::mutex mu_;
  std::size_t seen_ = 0;
  std::atomic<int> reports_{0};
  std::vector<decoded_frame> frames_;
  std::vector<std::int64_t> plis_, keys_;
  // last_stamp_ starts at -1, which no readable stamp equals, so the first one is taken.
  std::int64_t pli_count_ = 0, key_count_ = 0, last_stamp_ = -1;
};

// Any kind other than "chromium" gives the aiortc phone, which uses neither `ca` nor `dir`.
inline std::unique_ptr<link_phone> make_link_phone(const std::string& kind,
                                                   signaling_server& server, const test_ca& ca,
                                                   const shaped_link& link,
                                                   const std::string& dir) {
  if (kind == "chromium") return std::make_unique<chromium_link_phone>(server, ca, link, dir);
  return std::make_unique<aiortc_link_phone>(server, link);
}

}  // namespace rctest
