#include "platform/sim_board.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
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
  // Trace lines not yet in the file, in call order, and whether the writer
  // is writing a batch outside the lock.
  std::string trace_pending;
  bool trace_writing = false;
  bool writer_started = false;
  // Lines are waiting, or the writer finished a batch.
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

// The trace goes to the file from a thread of its own. A GPIO call on the
// board costs no I/O, and a file write can stall for milliseconds; made under
// the board lock, such a stall held up every thread that touches a pin (the
// safety stop among them).
void trace_writer(board& b) {
  pthread_setname_np(pthread_self(), "gpio_trace");
  std::unique_lock<pi_mutex> lock(b.mu);
  for (;;) {
    b.trace_cv.wait(lock, [&] { return !b.trace_pending.empty(); });
    std::string batch;
    batch.swap(b.trace_pending);
    const int fd = b.trace_fd;
    b.trace_writing = true;
    lock.unlock();
    if (fd >= 0) write_all(fd, batch);
    lock.lock();
    b.trace_writing = false;
    b.trace_cv.notify_all();
  }
}

// Waits, with the lock held through `lock`, until every line is in the file.
void trace_drain(board& b, std::unique_lock<pi_mutex>& lock) {
  b.trace_cv.wait(lock, [&] { return b.trace_pending.empty() && !b.trace_writing; });
}

// At exit, what is still pending goes to the file (a failed start-up ends
// the process right after its last GPIO call). Bounded, in case the file is
// stuck.
void trace_drain_at_exit() {
  board& b = the_board();
  std::unique_lock<pi_mutex> lock(b.mu);
  b.trace_cv.wait_for(lock, std::chrono::seconds(2),
                      [&] { return b.trace_pending.empty() && !b.trace_writing; });
}

bool valid(int pin) {
  return pin >= 0 && pin <= kSimMaxPin;
}

// Records one call; the caller holds the board lock, so lines reach the
// trace in the order of the calls.
void record(board& b, const char* call, std::initializer_list<long long> args) {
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
  b.trace_pending += std::to_string(now) + " " + call;
  for (long long a : args) b.trace_pending += " " + std::to_string(a);
  b.trace_pending += "\n";
  b.trace_cv.notify_all();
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
  std::lock_guard<pi_mutex> lock(b.mu);
  const bool fail = b.fail_setup || settings_bool("gpio", "simulate_setup_failure");
  record(b, "wiringPiSetup", {});
  return fail ? -1 : 0;
}

void pinMode(int pin, int mode) {
  board& b = the_board();
  std::lock_guard<pi_mutex> lock(b.mu);
  record(b, "pinMode", {pin, mode});
  if (valid(pin)) b.pins[static_cast<size_t>(pin)].mode = mode;
}

void pullUpDnControl(int pin, int pud) {
  board& b = the_board();
  std::lock_guard<pi_mutex> lock(b.mu);
  record(b, "pullUpDnControl", {pin, pud});
  if (!valid(pin)) return;
  auto& p = b.pins[static_cast<size_t>(pin)];
  p.pull = pud;
  // An input with a pull-up idles high until a test closes its switch.
  if (pud == GPIO_PUD_UP && p.mode == GPIO_INPUT) p.level = 1;
}

void digitalWrite(int pin, int value) {
  board& b = the_board();
  std::lock_guard<pi_mutex> lock(b.mu);
  record(b, "digitalWrite", {pin, value});
  if (valid(pin)) b.pins[static_cast<size_t>(pin)].level = value != 0 ? 1 : 0;
}

int digitalRead(int pin) {
  board& b = the_board();
  std::lock_guard<pi_mutex> lock(b.mu);
  record(b, "digitalRead", {pin});
  return valid(pin) ? b.pins[static_cast<size_t>(pin)].level : 0;
}

void pwmSetClock(int pin, int divisor) {
  board& b = the_board();
  std::lock_guard<pi_mutex> lock(b.mu);
  record(b, "pwmSetClock", {pin, divisor});
  if (valid(pin)) b.pins[static_cast<size_t>(pin)].pwm_clock = divisor;
}

void pwmSetRange(int pin, unsigned int range) {
  board& b = the_board();
  std::lock_guard<pi_mutex> lock(b.mu);
  record(b, "pwmSetRange", {pin, range});
  if (valid(pin)) b.pins[static_cast<size_t>(pin)].pwm_range = range;
}

void pwmWrite(int pin, int value) {
  board& b = the_board();
  std::lock_guard<pi_mutex> lock(b.mu);
  record(b, "pwmWrite", {pin, value});
  if (valid(pin)) b.pins[static_cast<size_t>(pin)].pwm_value = value;
}

int softPwmCreate(int pin, int initial, int range) {
  board& b = the_board();
  std::lock_guard<pi_mutex> lock(b.mu);
  record(b, "softPwmCreate", {pin, initial, range});
  if (!valid(pin) || range <= 0) return -1;
  auto& p = b.pins[static_cast<size_t>(pin)];
  p.soft_pwm = true;
  p.soft_range = range;
  p.soft_duty = initial;
  return 0;
}

void softPwmWrite(int pin, int value) {
  board& b = the_board();
  std::lock_guard<pi_mutex> lock(b.mu);
  record(b, "softPwmWrite", {pin, value});
  if (!valid(pin)) return;
  auto& p = b.pins[static_cast<size_t>(pin)];
  if (!p.soft_pwm) return;  // like the library: no soft PWM thread on this pin
  // The library clamps the duty to 0..range.
  p.soft_duty = value < 0 ? 0 : (value > p.soft_range ? p.soft_range : value);
}

}  // extern "C"
