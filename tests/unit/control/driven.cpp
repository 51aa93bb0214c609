/*
 * Drives the ESC control on a fake clock that stands still until it is moved, and works out
 * afterwards when each board write happened. A timeline hooks the clock's sleep callback, so code
 * that sleeps inside an event re-enters run_until and passes go on meanwhile. mark() pairs the
 * length of the board's call log with the clock, and writes() joins the two again. The stepped
 * clock must be active before a timeline is built and must outlive it.
 */
#include "tests/unit/control/driven.h"
#include "control/testing.h"

#include <algorithm>
#include <limits>

#include "control/car0107_control.h"
#include "control/steering_control.h"
#include "platform/clock.h"

namespace ctltest {

void DrivenTest::SetUp() {
  // The clock exists before the base set-up runs, so whatever that set-up times is on stepped
  // time. kT0 is in ms; times 1'000'000 it becomes ns.
  clock_.emplace(kT0 * 1'000'000);
  clock_->set_stepped(true);
  ControlTest::SetUp();
}

void DrivenTest::TearDown() {
  ControlTest::TearDown();
  clock_.reset();
}

// With next_pass_ at the maximum no pass falls due until a wake-up sets the first one.
driven_timeline::driven_timeline()
    : next_pass_(std::numeric_limits<std::int64_t>::max()), start_(calls_now()) {
  driven_clock().on_sleep([this](int ms) { run_for(ms); });
}

driven_timeline::~driven_timeline() {
  driven_clock().on_sleep({});
}

void driven_timeline::at(std::int64_t t, std::function<void()> event) {
  events_.emplace(t, std::move(event));
}

void driven_timeline::mark() {
  marks_.emplace_back(calls_now(), clock_mono_ms());
}

void driven_timeline::now(const std::function<void()>& action) {
  mark();
  action();
}

void driven_timeline::run_until(std::int64_t t) {
  for (;;) {
    if (car0107_esc_take_wake()) {
      // A wake-up cuts the thread's wait short: a pass at once.
      mark();
      passes_.push_back(clock_mono_ms());
      next_pass_ = clock_mono_ms() + car0107_esc_thread_step();
      continue;
    }
    const std::int64_t next_event =
        events_.empty() ? std::numeric_limits<std::int64_t>::max() : events_.begin()->first;
    const std::int64_t next = std::min(next_event, next_pass_);
    if (next > t) break;
    driven_clock().set_ms(next);
    mark();
    // A tie goes to the event, so a command due in the same millisecond as a pass comes before it.
    // The event leaves the map before it runs, because it may sleep and re-enter this loop.
    if (next_event <= next_pass_) {
      auto event = std::move(events_.begin()->second);
      events_.erase(events_.begin());
      event();
    } else {
      passes_.push_back(next);
      next_pass_ = next + car0107_esc_thread_step();
    }
  }
  // An event that slept may have carried the clock past t already; it must not be set back.
  if (t > clock_mono_ms()) driven_clock().set_ms(t);
  // Whatever runs next (the rest of a step that slept) happens at t.
  mark();
}

void driven_timeline::run_for(std::int64_t ms) {
  run_until(clock_mono_ms() + ms);
}

// A mark dates the calls from its index up to the next mark; of several marks at one index the
// last counts.
std::vector<timed_write> driven_timeline::writes(int pin) const {
  const auto calls = sim_board_calls();
  std::vector<timed_write> out;
  std::size_t m = 0;
  std::int64_t t = marks_.empty() ? kT0 : marks_.front().second;
  for (std::size_t i = start_; i < calls.size(); ++i) {
    while (m < marks_.size() && marks_[m].first <= i) t = marks_[m++].second;
    const sim_call& c = calls[i];
    if (c.call != "pwmWrite" && c.call != "softPwmWrite" && c.call != "digitalWrite") continue;
    if (c.args.size() < 2 || c.args[0] != pin) continue;
    out.push_back({t, c.call, pin, static_cast<int>(c.args[1])});
  }
  return out;
}

std::vector<int> values_between(const std::vector<timed_write>& writes, std::int64_t from,
                                std::int64_t to) {
  std::vector<int> out;
  for (const timed_write& w : writes) {
    if (w.t >= from && w.t < to) out.push_back(w.value);
  }
  return out;
}

// Stops at the first later write, so the list must be in time order; of writes in one millisecond
// the last wins.
int value_at(const std::vector<timed_write>& writes, std::int64_t t) {
  int v = -1;
  for (const timed_write& w : writes) {
    if (w.t > t) break;
    v = w.value;
  }
  return v;
}

std::int64_t first_write_of(const std::vector<timed_write>& writes, int value, std::int64_t from) {
  for (const timed_write& w : writes) {
    if (w.t >= from && w.value == value) return w.t;
  }
  return -1;
}

std::int64_t last_write_of(const std::vector<timed_write>& writes, int value) {
  std::int64_t t = -1;
  for (const timed_write& w : writes) {
    if (w.value == value) t = w.t;
  }
  return t;
}

cjson_ptr steering_body(int type, int mode, int val) {
  return drive_body(type, mode, val);
}

void send6(int type, int mode, int val) {
  watchdog_reset();
  steering_mqtt_recv(steering_body(type, mode, val).get());
}

}  // namespace ctltest
