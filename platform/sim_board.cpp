#include "platform/sim_board.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <mutex>

#include "platform/clock.h"
#include "platform/gpio.h"
#include "platform/settings.h"

namespace {

struct board {
  std::mutex mu;
  std::array<sim_pin_state, kSimMaxPin + 1> pins{};
  std::vector<sim_call> calls;
  int trace_fd = -1;
  bool trace_opened = false;
  bool fail_setup = false;
};

board& the_board() {
  static board b;
  return b;
}

bool valid(int pin) {
  return pin >= 0 && pin <= kSimMaxPin;
}

// Records one call; the caller holds the board lock. The trace line goes out
// in one write so lines from several threads never interleave.
void record(board& b, const char* call, std::initializer_list<long long> args) {
  const std::int64_t now = clock_mono_ns();
  if (b.calls.size() < 1000000) b.calls.push_back({now, call, std::vector<long long>(args)});
  if (!b.trace_opened) {
    b.trace_opened = true;
    const std::string path = settings_string("gpio", "trace_file");
    if (!path.empty()) {
      b.trace_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (b.trace_fd < 0) std::perror("gpio trace file");
    }
  }
  if (b.trace_fd < 0) return;
  std::string line = std::to_string(now) + " " + call;
  for (long long a : args) line += " " + std::to_string(a);
  line += "\n";
  [[maybe_unused]] const ssize_t n = ::write(b.trace_fd, line.data(), line.size());
}

}  // namespace

void sim_board_reset() {
  board& b = the_board();
  std::lock_guard<std::mutex> lock(b.mu);
  b.pins.fill(sim_pin_state{});
  b.calls.clear();
  if (b.trace_fd >= 0) ::close(b.trace_fd);
  b.trace_fd = -1;
  b.trace_opened = false;
  b.fail_setup = false;
}

void sim_board_set_input(int pin, int level) {
  board& b = the_board();
  std::lock_guard<std::mutex> lock(b.mu);
  if (valid(pin)) b.pins[static_cast<size_t>(pin)].level = level != 0 ? 1 : 0;
}

void sim_board_fail_setup(bool fail) {
  board& b = the_board();
  std::lock_guard<std::mutex> lock(b.mu);
  b.fail_setup = fail;
}

sim_pin_state sim_board_pin(int pin) {
  board& b = the_board();
  std::lock_guard<std::mutex> lock(b.mu);
  return valid(pin) ? b.pins[static_cast<size_t>(pin)] : sim_pin_state{};
}

std::vector<sim_call> sim_board_calls() {
  board& b = the_board();
  std::lock_guard<std::mutex> lock(b.mu);
  return b.calls;
}

std::size_t sim_board_call_count() {
  board& b = the_board();
  std::lock_guard<std::mutex> lock(b.mu);
  return b.calls.size();
}

extern "C" {

int wiringPiSetup(void) {
  board& b = the_board();
  std::lock_guard<std::mutex> lock(b.mu);
  const bool fail = b.fail_setup || settings_bool("gpio", "simulate_setup_failure");
  record(b, "wiringPiSetup", {});
  return fail ? -1 : 0;
}

void pinMode(int pin, int mode) {
  board& b = the_board();
  std::lock_guard<std::mutex> lock(b.mu);
  record(b, "pinMode", {pin, mode});
  if (valid(pin)) b.pins[static_cast<size_t>(pin)].mode = mode;
}

void pullUpDnControl(int pin, int pud) {
  board& b = the_board();
  std::lock_guard<std::mutex> lock(b.mu);
  record(b, "pullUpDnControl", {pin, pud});
  if (!valid(pin)) return;
  auto& p = b.pins[static_cast<size_t>(pin)];
  p.pull = pud;
  // An input with a pull-up idles high until a test closes its switch.
  if (pud == GPIO_PUD_UP && p.mode == GPIO_INPUT) p.level = 1;
}

void digitalWrite(int pin, int value) {
  board& b = the_board();
  std::lock_guard<std::mutex> lock(b.mu);
  record(b, "digitalWrite", {pin, value});
  if (valid(pin)) b.pins[static_cast<size_t>(pin)].level = value != 0 ? 1 : 0;
}

int digitalRead(int pin) {
  board& b = the_board();
  std::lock_guard<std::mutex> lock(b.mu);
  record(b, "digitalRead", {pin});
  return valid(pin) ? b.pins[static_cast<size_t>(pin)].level : 0;
}

void pwmSetClock(int pin, int divisor) {
  board& b = the_board();
  std::lock_guard<std::mutex> lock(b.mu);
  record(b, "pwmSetClock", {pin, divisor});
  if (valid(pin)) b.pins[static_cast<size_t>(pin)].pwm_clock = divisor;
}

void pwmSetRange(int pin, unsigned int range) {
  board& b = the_board();
  std::lock_guard<std::mutex> lock(b.mu);
  record(b, "pwmSetRange", {pin, range});
  if (valid(pin)) b.pins[static_cast<size_t>(pin)].pwm_range = range;
}

void pwmWrite(int pin, int value) {
  board& b = the_board();
  std::lock_guard<std::mutex> lock(b.mu);
  record(b, "pwmWrite", {pin, value});
  if (valid(pin)) b.pins[static_cast<size_t>(pin)].pwm_value = value;
}

int softPwmCreate(int pin, int initial, int range) {
  board& b = the_board();
  std::lock_guard<std::mutex> lock(b.mu);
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
  std::lock_guard<std::mutex> lock(b.mu);
  record(b, "softPwmWrite", {pin, value});
  if (!valid(pin)) return;
  auto& p = b.pins[static_cast<size_t>(pin)];
  if (!p.soft_pwm) return;  // like the library: no soft PWM thread on this pin
  // The library clamps the duty to 0..range.
  p.soft_duty = value < 0 ? 0 : (value > p.soft_range ? p.soft_range : value);
}

}  // extern "C"
