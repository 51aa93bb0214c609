// rcagent-phone: a command-line stand-in for the phone app. This part has no
// I/O: the command envelopes, the command line, the GPIO trace reader and
// the keyboard pad, so that tests can check each on its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace phone {

// ---------------------------------------------------------------------------
// Envelopes, exactly as the phone app sends them.

// The topic the vehicle takes commands on.
std::string topic_app2dev(const std::string& device);
// Topics the vehicle reports on (heartbeats and replies, live info, tag
// positions).
std::vector<std::string> report_topics(const std::string& device);

// Message 3 (drive) or 6 (steering): "pwm_ctrl" {type, mode, val} and an
// empty "pin_setctrl".
std::string drive_envelope(int message_type, int turn_type, int mode, int val);
// Message 4: "pin_setctrl" {pin, val} and an empty "pwm_ctrl".
std::string pin_envelope(int pin, int val);
// Message 7: "joystick_ctrl" {x, y, r}.
std::string joystick_envelope(double x, double y, double r);
// Any message type with an empty body (2011 reboot, for one).
std::string empty_envelope(int message_type);
// `text` when it is one JSON object (printed without formatting), nullopt
// otherwise.
std::optional<std::string> raw_envelope(const std::string& text);

// "forward"/"backward"/"left"/"right" (or their first letters, or a number)
// to the drive mode 1..4 (any number passes as it is).
std::optional<int> drive_mode(const std::string& word);

// A whole number from the command line (no trailing characters).
std::optional<long long> parse_int(const std::string& text);
std::optional<double> parse_number(const std::string& text);

// ---------------------------------------------------------------------------
// The command line.

struct options {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string user;
  std::string password;       // --password (visible to other local users)
  std::string password_file;  // --password-file: first line is the password
  std::string device;
  std::string trace;       // GPIO trace file of the simulated board (watch, keys)
  std::string serial;      // watch: the simulated serial controller's decoded frames
  int listen_port = 0;     // web: the page's port on 127.0.0.1 (0: a free one)
  int signaling_port = 0;  // web: the native push's signaling room (0: none)
  std::string tls_cert;    // web: the room's certificate and key (PEM)
  std::string tls_key;
  std::string signaling_origin;  // web: the Origin the vehicle joins with
  int turn_type = 0;             // pwm_ctrl.type: the turn grade index of the tanks
  int period_ms = 100;
  int count = 0;           // repeats: 0 = until Ctrl-C
  bool once = false;       // drive/steer: one message, no repeats
  bool all_lines = false;  // watch: every trace line, not only changes
  std::string command;
  std::vector<std::string> args;
};

// Parses argv (without the program name). On failure returns nullopt and
// sets `error`.
std::optional<options> parse_options(const std::vector<std::string>& argv, std::string& error);

extern const char* const kUsage;

// The message a sending command publishes (drive, steer, pin, joystick,
// reboot, refresh, raw), with its arguments checked against the ranges of
// kUsage; nullopt with `error` set when they are outside them.
std::optional<std::string> command_envelope(const options& o, std::string& error);

// What the web phone's page asks to send, {"message_type": N, "body": {...}},
// as the envelope {"head":{"message_type":N},"body":{...}}; only the
// commands a phone sends (3, 4, 6, 7, 2012), "" for anything else.
std::string web_command_envelope(const std::string& request);

// The topics the vehicle's heartbeats arrive on, and whether a message is
// one of `device`'s heartbeats.
std::vector<std::string> heartbeat_topics(const std::string& device);
bool is_heartbeat(const std::string& device, const std::string& topic, const std::string& payload);

// How long the phone waits for the vehicle's first heartbeat (it beats every
// 3 s) before it says that none came.
inline constexpr int kHeartbeatWaitMs = 5000;

// ---------------------------------------------------------------------------
// The GPIO trace of the simulated board: "<monotonic_ns> <call> <args...>".

struct trace_line {
  std::int64_t mono_ns = 0;
  std::string call;
  std::vector<long long> args;
};
std::optional<trace_line> parse_trace_line(const std::string& line);

// One output that took a new value.
struct output_change {
  std::string kind;  // "pwm" (hardware PWM), "soft" (soft PWM duty), "level"
  int pin = 0;
  std::optional<long long> before;  // nullopt: never written before
  long long after = 0;
};

// The outputs the trace has set so far.
class output_state {
 public:
  // Applies one call; returns the change when it gave an output a new value.
  std::optional<output_change> apply(const trace_line& line);
  // "pwm 2=75 21=75  soft 5=0 7=0  level 6=0 16=0" (kinds without a value
  // are left out; "no outputs yet" when nothing has been written).
  std::string summary() const;

 private:
  std::map<int, long long> pwm_;
  std::map<int, long long> soft_;
  std::map<int, long long> level_;
};

// "pwm 2: 75 -> 79".
std::string describe(const output_change& change);

// Splits a growing file's bytes into whole lines; keeps the unfinished tail
// for the next feed.
class line_splitter {
 public:
  std::vector<std::string> feed(const std::string& bytes);

 private:
  std::string partial_;
};

// ---------------------------------------------------------------------------
// What the vehicle reports, as one line for a person.

// A heartbeat ("heartbeat  V 8.00  I 0.00  Tem 45.0  ip 10.0.0.2  version
// 1.0"), a broker notice, or any other message with its type and body.
std::string describe_report(const std::string& topic, const std::string& payload);

// ---------------------------------------------------------------------------
// Keyboard driving.

enum class key {
  none,
  up,
  down,
  left,
  right,
  stop,    // space
  faster,  // + or =
  slower,  // -
  quit,    // q
};

// Turns terminal bytes into keys: arrows (ESC [ A..D and ESC O A..D), w a s d
// as arrows, space, + = -, q. Other bytes are ignored; an escape sequence
// split across reads is completed by the next feed.
class key_decoder {
 public:
  std::vector<key> feed(const std::string& bytes);

 private:
  std::string pending_;
};

struct drive_command {
  int mode = 0;
  int val = 0;
};

// The two axes of a stick that stays where it was pushed: up/down select
// forward, neutral or backward, left/right select left, straight or right,
// space centres both. Every tick re-sends the active axes (the vehicle stops
// by itself when commands stop); an axis that was just centred is sent once
// with value 0.
class drive_pad {
 public:
  explicit drive_pad(int speed = 60) : speed_(speed) {}
  // Applies a key; true when the pad's state changed.
  bool press(key k);
  // The commands of this tick: releases first (turn, then drive), then the
  // active axes (drive, then turn).
  std::vector<drive_command> tick();
  int drive() const { return drive_; }  // 0, 1 forward, 2 backward
  int turn() const { return turn_; }    // 0, 3 left, 4 right
  int speed() const { return speed_; }
  // "forward 60, left 60" / "stopped".
  std::string describe() const;

 private:
  int drive_ = 0;
  int turn_ = 0;
  int speed_;
  bool drive_released_ = false;
  bool turn_released_ = false;
};

}  // namespace phone
