// Control tests on a stepped fake clock: the model workers are not
// started, and the tests run their steps at the times they choose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/unit/control/control_fixture.h"

namespace ctltest {

// Where the stepped clock starts (ms): far from 0, as the monotonic clock is.
inline constexpr std::int64_t kT0 = 1000000;

class DrivenTest : public ControlTest {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::optional<rctest::fake_clock> clock_;
};

// The stepped clock a DrivenTest runs on.
inline rctest::fake_clock& driven_clock() {
  return *rctest::fake_clock::active();
}

// Output writes of the simulated board with the control-clock time at which
// they happened.
struct timed_write {
  std::int64_t t;
  std::string call;
  int pin;
  int value;
};

// A timeline of the clock on which events (commands) happen at
// chosen times and, once the 0107 has woken it, the ESC thread runs (a pass
// every 20 ms, 10 ms while braking, at once when woken). Sleeps on the
// clock (the idle manoeuvre's, the pin-27 cycle's) move this
// timeline on.
class driven_timeline {
 public:
  driven_timeline();
  ~driven_timeline();
  driven_timeline(const driven_timeline&) = delete;
  driven_timeline& operator=(const driven_timeline&) = delete;

  // Runs `event` at absolute control time `t`.
  void at(std::int64_t t, std::function<void()> event);
  // Moves the clock to `t`, running passes and events in time order.
  void run_until(std::int64_t t);
  void run_for(std::int64_t ms);
  // Runs `action` now and marks its writes with the present time.
  void now(const std::function<void()>& action);

  // The writes on `pin` (pwmWrite, softPwmWrite or digitalWrite) since the
  // timeline began.
  std::vector<timed_write> writes(int pin) const;
  // Number of ESC passes so far, and the times they ran.
  const std::vector<std::int64_t>& passes() const { return passes_; }

 private:
  void mark();
  std::int64_t next_pass_;
  std::multimap<std::int64_t, std::function<void()>> events_;
  std::vector<std::pair<std::size_t, std::int64_t>> marks_;  // call index -> time
  std::vector<std::int64_t> passes_;
  std::size_t start_;
};

// The values written to `pin` in [from, to), in order (repeats kept).
std::vector<int> values_between(const std::vector<timed_write>& writes, std::int64_t from,
                                std::int64_t to);
// The value on the pin at time `t` (the last write at or before t), -1 if none.
int value_at(const std::vector<timed_write>& writes, std::int64_t t);
// Time of the first write of `value` at or after `from`, -1 if none.
std::int64_t first_write_of(const std::vector<timed_write>& writes, int value,
                            std::int64_t from = 0);
// Time of the last write of `value`, -1 if none.
std::int64_t last_write_of(const std::vector<timed_write>& writes, int value);

// Message 6 as the dispatcher hands it over.
cjson_ptr steering_body(int type, int mode, int val);
void send6(int type, int mode, int val);

}  // namespace ctltest
