#include "platform/sim_board.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/gpio.h"
#include "platform/pi_mutex.h"
#include "platform/settings.h"

namespace {

struct board {
  pi_mutex mu;
  std::array<sim_pin_state, kSimMaxPin + 1> pins{};
  std::vector<sim_call> calls;
  int trace_fd = -1;
  bool trace_opened = false;
  bool fail_setup = false;
  // Trace lines not yet in the file, in call order.
  std::string trace_pending;
  // A thread is writing a batch outside the lock; it takes every line
  // recorded meanwhile too before it lets go. Only that thread touches
  // trace_batch.
  bool trace_writing = false;
  std::string trace_batch;
  bool writer_started = false;
  bool writer_waiting = false;  // the trace thread sleeps until lines come
  int drain_waiters = 0;        // threads waiting until everything is written
  // Lines for the trace thread, or a batch finished.
  std::condition_variable_any trace_cv;
};

board& the_board() {
  // Never destroyed: the trace writer waits on it until the process ends.
  static board& b = *new board;
  return b;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Writes what is pending, with the lock held through `lock` on entry and on
// return (released around each write), until nothing is left; lines other
// threads record meanwhile go with the next batch, so the file keeps the
// order of the calls. The caller has set trace_writing.
void write_pending(board& b, std::unique_lock<pi_mutex>& lock) {
  while (!b.trace_pending.empty()) {
    b.trace_batch.swap(b.trace_pending);
    const int fd = b.trace_fd;
    lock.unlock();
    if (fd >= 0) write_all(fd, b.trace_batch);
    b.trace_batch.clear();
    lock.lock();
  }
  b.trace_writing = false;
  if (b.drain_waiters > 0) b.trace_cv.notify_all();
}

// The lines are written by the thread that made the call, after it lets go
// of the board lock: a GPIO call then costs a write, not a wake-up of another
// thread and that thread's write (on this machine several times the write).
// Other threads never wait for it; a call made while some thread writes
// leaves its line to that thread. A real-time thread (the safety stop) never
// writes: a file write can stall for milliseconds, so its lines go to the
// trace thread.
bool may_write_inline() {
  const int policy = sched_getscheduler(0);
  return policy != SCHED_FIFO && policy != SCHED_RR;
}

void trace_writer(board& b) {
  pthread_setname_np(pthread_self(), "gpio_trace");
  std::unique_lock<pi_mutex> lock(b.mu);
  for (;;) {
    b.writer_waiting = true;
    b.trace_cv.wait(lock, [&] { return !b.trace_pending.empty() && !b.trace_writing; });
    b.writer_waiting = false;
    b.trace_writing = true;
    write_pending(b, lock);
  }
}

// Waits, with the lock held through `lock`, until every line is in the file.
void trace_drain(board& b, std::unique_lock<pi_mutex>& lock) {
  ++b.drain_waiters;
  if (!b.trace_writing && !b.trace_pending.empty()) {
    b.trace_writing = true;
    write_pending(b, lock);
  }
  b.trace_cv.wait(lock, [&] { return b.trace_pending.empty() && !b.trace_writing; });
  --b.drain_waiters;
}

// At exit, what is still pending goes to the file (a failed start-up ends
// the process right after its last GPIO call). Bounded, in case the file is
// stuck.
void trace_drain_at_exit() {
  board& b = the_board();
  std::unique_lock<pi_mutex> lock(b.mu);
  ++b.drain_waiters;
  if (b.writer_waiting) b.trace_cv.notify_all();
  b.trace_cv.wait_for(lock, std::chrono::seconds(2),
                      [&] { return b.trace_pending.empty() && !b.trace_writing; });
  --b.drain_waiters;
}

bool valid(int pin) {
  return pin >= 0 && pin <= kSimMaxPin;
}

void append_number(std::string& out, long long value) {
  std::array<char, 24> digits{};  // any long long with its sign
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

// The board lock for one GPIO call. The call's trace line is recorded under
// it; when the lock goes, the calling thread writes what is pending if it
// is the one to (see may_write_inline).
class call_lock {
 public:
  explicit call_lock(board& b) : b_(b), lock_(b.mu) {}
  call_lock(const call_lock&) = delete;
  call_lock& operator=(const call_lock&) = delete;
  ~call_lock() {
    if (write_) write_pending(b_, lock_);
  }

  // Records one call, so lines reach the trace in the order of the calls.
  void record(const char* call, std::initializer_list<long long> args);

 private:
  board& b_;
  std::unique_lock<pi_mutex> lock_;
  bool write_ = false;
};

void call_lock::record(const char* call, std::initializer_list<long long> args) {
  board& b = b_;
  const std::int64_t now = clock_mono_ns();
  if (!b.trace_opened) {
    b.trace_opened = true;
    const std::string path = settings_string("gpio", "trace_file");
    if (!path.empty()) {
      b.trace_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (b.trace_fd < 0) std::perror("gpio trace file");
    }
    if (b.trace_fd >= 0 && !b.writer_started) {
      b.writer_started = true;
      std::thread(trace_writer, std::ref(b)).detach();
      std::atexit(trace_drain_at_exit);
      // The agent ends on a signal through quick_exit (no destructors under
      // running threads): the trace of its final park must reach the file.
      std::at_quick_exit(trace_drain_at_exit);
    }
  }
  if (b.trace_fd < 0) {
    if (b.calls.size() < 1000000)
      b.calls.push_back({now, call, std::vector<long long>(args), std::this_thread::get_id()});
    return;
  }
  std::string& out = b.trace_pending;
  append_number(out, now);
  out += ' ';
  out += call;
  for (long long a : args) {
    out += ' ';
    append_number(out, a);
  }
  out += '\n';
  if (b.trace_writing) return;  // the thread writing takes this line too
  if (may_write_inline()) {
    b.trace_writing = true;
    write_ = true;
  } else if (b.writer_waiting) {
    b.trace_cv.notify_all();
  }
}

}  // namespace

void sim_board_reset() {
  board& b = the_board();
  std::unique_lock<pi_mutex> lock(b.mu);
  trace_drain(b, lock);
  b.pins.fill(sim_pin_state{});
  b.calls.clear();
  if (b.trace_fd >= 0) ::close(b.trace_fd);
  b.trace_fd = -1;
  b.trace_opened = false;
  b.fail_setup = false;
}

void sim_board_flush_trace() {
  board& b = the_board();
  std::unique_lock<pi_mutex> lock(b.mu);
  trace_drain(b, lock);
}

void sim_board_set_input(int pin, int level) {
  board& b = the_board();
  std::lock_guard<pi_mutex> lock(b.mu);
  if (valid(pin)) b.pins[static_cast<size_t>(pin)].level = level != 0 ? 1 : 0;
}

void sim_board_fail_setup(bool fail) {
  board& b = the_board();
  std::lock_guard<pi_mutex> lock(b.mu);
  b.fail_setup = fail;
}

sim_pin_state sim_board_pin(int pin) {
  board& b = the_board();
  std::lock_guard<pi_mutex> lock(b.mu);
  return valid(pin) ? b.pins[static_cast<size_t>(pin)] : sim_pin_state{};
}

std::vector<sim_call> sim_board_calls() {
  board& b = the_board();
  std::lock_guard<pi_mutex> lock(b.mu);
  return b.calls;
}

std::size_t sim_board_call_count() {
  board& b = the_board();
  std::lock_guard<pi_mutex> lock(b.mu);
  return b.calls.size();
}

extern "C" {

int wiringPiSetup(void) {
  board& b = the_board();
  call_lock lock(b);
  const bool fail = b.fail_setup || settings_bool("gpio", "simulate_setup_failure");
  lock.record("wiringPiSetup", {});
  return fail ? -1 : 0;
}

void pinMode(int pin, int mode) {
  board& b = the_board();
  call_lock lock(b);
  lock.record("pinMode", {pin, mode});
  if (valid(pin)) b.pins[static_cast<size_t>(pin)].mode = mode;
}

void pullUpDnControl(int pin, int pud) {
  board& b = the_board();
  call_lock lock(b);
  lock.record("pullUpDnControl", {pin, pud});
  if (!valid(pin)) return;
  auto& p = b.pins[static_cast<size_t>(pin)];
  p.pull = pud;
  // An input with a pull-up idles high until a test closes its switch.
  if (pud == GPIO_PUD_UP && p.mode == GPIO_INPUT) p.level = 1;
}

void digitalWrite(int pin, int value) {
  board& b = the_board();
  call_lock lock(b);
  lock.record("digitalWrite", {pin, value});
  if (valid(pin)) b.pins[static_cast<size_t>(pin)].level = value != 0 ? 1 : 0;
}

int digitalRead(int pin) {
  board& b = the_board();
  call_lock lock(b);
  lock.record("digitalRead", {pin});
  return valid(pin) ? b.pins[static_cast<size_t>(pin)].level : 0;
}

void pwmSetClock(int pin, int divisor) {
  board& b = the_board();
  call_lock lock(b);
  lock.record("pwmSetClock", {pin, divisor});
  if (valid(pin)) b.pins[static_cast<size_t>(pin)].pwm_clock = divisor;
}

void pwmSetRange(int pin, unsigned int range) {
  board& b = the_board();
  call_lock lock(b);
  lock.record("pwmSetRange", {pin, range});
  if (valid(pin)) b.pins[static_cast<size_t>(pin)].pwm_range = range;
}

void pwmWrite(int pin, int value) {
  board& b = the_board();
  call_lock lock(b);
  lock.record("pwmWrite", {pin, value});
  if (valid(pin)) b.pins[static_cast<size_t>(pin)].pwm_value = value;
}

int softPwmCreate(int pin, int initial, int range) {
  board& b = the_board();
  call_lock lock(b);
  lock.record("softPwmCreate", {pin, initial, range});
  if (!valid(pin) || range <= 0) return -1;
  auto& p = b.pins[static_cast<size_t>(pin)];
  p.soft_pwm = true;
  p.soft_range = range;
  p.soft_duty = initial;
  return 0;
}

void softPwmWrite(int pin, int value) {
  board& b = the_board();
  call_lock lock(b);
  lock.record("softPwmWrite", {pin, value});
  if (!valid(pin)) return;
  auto& p = b.pins[static_cast<size_t>(pin)];
  if (!p.soft_pwm) return;  // like the library: no soft PWM thread on this pin
  // The library clamps the duty to 0..range.
  p.soft_duty = value < 0 ? 0 : (value > p.soft_range ? p.soft_range : value);
}

}  // extern "C"
