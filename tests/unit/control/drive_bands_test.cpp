// Speed bands of the two-channel models: every band edge of every model,
// state and output, read back from the simulated board.
//
// The expected values come from the band tables below, written in the
// vehicle documentation's own notation and evaluated by a small reader here,
// independent of the agent's table encoding.
#include <climits>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "control/devcontrol_common.h"
#include "control/diff_drive.h"
#include "control/ship0302_control.h"
#include "control/testing.h"
#include "platform/gpio.h"
#include "tests/unit/control/control_fixture.h"

namespace {

using ctltest::ControlTest;

// ---------------------------------------------------------------------------
// Band texts: "a–b: p; from a: p, +1 per further 10, at most 95; ...".

struct ref_band {
  // Both ends are inclusive. They are wider than int so that open bands can use LLONG_MIN and
  // LLONG_MAX, and so that a turn value plus its grade fits even near INT_MAX.
  long long lo;
  long long hi;
  int value;
  int step;  // +1, -1 per further 10; 0 constant
};

// Continues the search behind the inserted text, so a replacement that contains the search text
// cannot loop. `from` must not be empty.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) {
    s.replace(i, from.size(), to);
  }
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  const auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Reads one band per piece between semicolons. The typographic dash and minus are first replaced
// by "~" and "-", because the sscanf patterns and the step search look for plain ASCII. Each form
// counts only if all its numbers were converted: "0~39: 75" stops the single-value pattern at the
// "~". The phrases "at most 95" and "at least 55" are not read; ref_value holds these limits
// itself.
std::vector<ref_band> parse_bands(const std::string& text) {
  const std::string t = replace_all(replace_all(text, "\u2013", "~"), "\u2212", "-");
  std::vector<ref_band> out;
  std::stringstream ss(t);
  std::string piece;
  while (std::getline(ss, piece, ';')) {
    piece = trim(piece);
    long long a = 0;
    long long b = 0;
    int p = 0;
    if (std::sscanf(piece.c_str(), "always %d", &p) == 1) {
      out.push_back({LLONG_MIN, LLONG_MAX, p, 0});
    } else if (std::sscanf(piece.c_str(), "below %lld: %d", &a, &p) == 2) {
      out.push_back({LLONG_MIN, a - 1, p, 0});
    } else if (std::sscanf(piece.c_str(), "from %lld: %d", &a, &p) == 2) {
      // The wording after the value decides the slope. "from 70: 69, -1 per further 10" falls,
      // while "from 1: 60" has no such phrase and stays constant.
      const int step = piece.find("+1 per") != std::string::npos   ? 1
                       : piece.find("-1 per") != std::string::npos ? -1
                                                                   : 0;
      out.push_back({a, LLONG_MAX, p, step});
    } else if (std::sscanf(piece.c_str(), "%lld~%lld: %d", &a, &b, &p) == 3) {
      out.push_back({a, b, p, 0});
    } else if (std::sscanf(piece.c_str(), "%lld: %d", &a, &p) == 2) {
      out.push_back({a, a, p, 0});
    } else {
      ADD_FAILURE() << "unreadable band: " << piece;
    }
  }
  return out;
}

// Uses the first band that contains x. For "from 70: 81, +1 per further 10", x = 95 is two whole
// tens past the start and gives 83; from x = 210 on the result stays at 95. An x in no band gives
// nullopt, which the tests read as "this output is not written".
std::optional<int> ref_value(const std::vector<ref_band>& bands, long long x) {
  for (const ref_band& b : bands) {
    if (x < b.lo || x > b.hi) continue;
    if (b.step == 0) return b.value;
    const long long steps = (x - b.lo) / 10;
    return static_cast<int>(b.step > 0 ? std::min<long long>(b.value + steps, 95)
                                       : std::max<long long>(b.value - steps, 55));
  }
  return std::nullopt;
}

// The values at and around every band edge, the steps of a rising or falling
// band and the point where it reaches its limit.
std::vector<long long> edge_values(const std::vector<ref_band>& bands) {
  std::set<long long> xs = {-1, 0, 1, 1000, 1000000, INT_MAX - 100};
  for (const ref_band& b : bands) {
    for (long long e : {b.lo, b.hi}) {
      // The open ends are no real edges, and stepping one past them would overflow.
      if (e == LLONG_MIN || e == LLONG_MAX) continue;
      xs.insert({e - 1, e, e + 1});
    }
    if (b.step != 0) {
      for (long long d : {9, 10, 19, 20}) xs.insert(b.lo + d);
      // The first x at which a sloped band reaches its limit. For 81 rising from 70 this is 70 +
      // 10 * 14 = 210: 209 still gives 94 and 210 gives 95. The probes at +9 and +10 check that
      // the value then stays there.
      const long long limit = b.lo + 10LL * (b.step > 0 ? 95 - b.value : b.value - 55);
      xs.insert({limit - 1, limit, limit + 9, limit + 10});
    }
  }
  // Negative values count as 0 on every model (NegativeValues below).
  std::vector<long long> out;
  for (long long x : xs) {
    if (x >= 0 && x <= INT_MAX) out.push_back(x);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The stateful models: state 1 forward, 2 backward, 3 left only, 4 right
// only, 5 forward + left, 6 forward + right, 7 backward + left,
// 8 backward + right; value from v (drive), s (turn), s + g (turn + grade),
// or N for a fixed value.

enum source { V, S, SG, N };

// Describes one output of one model in one state. `src` says which input the bands in `text` are
// applied to, so two rows of the same state can depend on different values.
struct band_row {
  int model;
  int state;
  int pin;
  source src;
  const char* text;
};

// find_row needs one row for each combination of model, state and pin. Rows that start at 1 say
// nothing about 0, because a value of 0 releases that axis and the model is then in another state.
// S and SG are not interchangeable: the 0202 adds the grade when it turns on the spot but not
// while it travels, whereas the 0204 adds it on pin 21 in both cases.
const band_row kBandRows[] = {
    {202, 1, 21, V, "always 75"},
    {202, 1, 2, V, "0–39: 75; 40–50: 79; 51–69: 80; from 70: 81, +1 per further 10, at most 95"},
    {202, 2, 21, V, "always 75"},
    {202, 2, 2, V, "0–39: 75; 40–50: 71; 51–69: 70; from 70: 69, −1 per further 10, at least 55"},
    {202, 3, 21, SG, "0–29: 75; 30–40: 71; 41–59: 70; from 60: 69, −1 per further 10, at least 55"},
    {202, 3, 2, SG, "always 75"},
    {202, 4, 21, SG, "0–29: 75; 30–40: 79; 41–59: 80; from 60: 81, +1 per further 10, at most 95"},
    {202, 4, 2, SG, "always 75"},
    {202, 5, 21, S, "1–39: 75; 40–50: 71; 51–69: 70; from 70: 69, −1 per further 10, at least 55"},
    {202, 5, 2, S, "1–29: 75; 30–40: 79; 41–59: 80; from 60: 81, +1 per further 10, at most 95"},
    {202, 6, 21, S, "1–39: 75; 40–50: 79; 51–69: 80; from 70: 81, +1 per further 10, at most 95"},
    {202, 6, 2, S, "1–29: 75; 30–40: 79; 41–59: 80; from 60: 81, +1 per further 10, at most 95"},
    {202, 7, 21, S, "1–39: 75; 40–50: 71; 51–69: 70; from 70: 69, −1 per further 10, at least 55"},
    {202, 7, 2, S, "1–29: 75; 30–40: 71; 41–59: 70; from 60: 69, −1 per further 10, at least 55"},
    {202, 8, 21, S, "1–39: 75; 40–50: 79; 51–69: 80; from 70: 81, +1 per further 10, at most 95"},
    {202, 8, 2, S, "1–29: 75; 30–40: 71; 41–59: 70; from 60: 69, −1 per further 10, at least 55"},
    {203, 1, 21, V, "0–39: 75; 40–50: 79; 51–69: 80; from 70: 81, +1 per further 10, at most 95"},
    {203, 1, 2, V, "0–39: 75; 40–50: 71; 51–69: 70; from 70: 69, −1 per further 10, at least 55"},
    {203, 2, 21, V, "0–39: 75; 40–50: 71; 51–69: 70; from 70: 69, −1 per further 10, at least 55"},
    {203, 2, 2, V, "0–39: 75; 40–50: 79; 51–69: 80; from 70: 81, +1 per further 10, at most 95"},
    {203, 3, 21, SG, "0–29: 75; 30–40: 71; 41–59: 70; from 60: 69, −1 per further 10, at least 55"},
    {203, 3, 2, SG, "0–29: 75; 30–40: 71; 41–59: 70; from 60: 69, −1 per further 10, at least 55"},
    {203, 4, 21, SG, "0–29: 75; 30–40: 79; 41–59: 80; from 60: 81, +1 per further 10, at most 95"},
    {203, 4, 2, SG, "0–29: 75; 30–40: 79; 41–59: 80; from 60: 81, +1 per further 10, at most 95"},
    {203, 5, 21, N, "always 75"},
    {203, 5, 2, S, "1–19: 70; from 20: 69, −1 per further 10, at least 55"},
    {203, 6, 21, S, "1–19: 80; from 20: 81, +1 per further 10, at most 95"},
    {203, 6, 2, N, "always 75"},
    {203, 7, 21, N, "always 75"},
    {203, 7, 2, S, "1–19: 80; from 20: 81, +1 per further 10, at most 95"},
    {203, 8, 21, S, "1–19: 70; from 20: 69, −1 per further 10, at least 55"},
    {203, 8, 2, N, "always 75"},
    {204, 1, 21, V, "always 75"},
    {204, 1, 2, V, "0–39: 75; 40–50: 79; 51–69: 80; from 70: 81, +1 per further 10, at most 95"},
    {204, 2, 21, V, "always 75"},
    {204, 2, 2, V, "0–39: 75; 40–50: 71; 51–69: 70; from 70: 69, −1 per further 10, at least 55"},
    {204, 3, 21, SG, "0–49: 75; 50–60: 79; 61–79: 80; from 80: 81, +1 per further 10, at most 95"},
    {204, 3, 2, SG, "always 75"},
    {204, 4, 21, SG, "0–49: 75; 50–60: 71; 61–79: 70; from 80: 69, −1 per further 10, at least 55"},
    {204, 4, 2, SG, "always 75"},
    {204, 5, 21, SG, "1–9: 83; from 10: 84, +1 per further 10, at most 95"},
    {204, 5, 2, S, "1–29: 75; 30–40: 79; 41–59: 80; from 60: 81, +1 per further 10, at most 95"},
    {204, 6, 21, SG, "1–9: 67; from 10: 66, −1 per further 10, at least 55"},
    {204, 6, 2, S, "1–29: 75; 30–40: 79; 41–59: 80; from 60: 81, +1 per further 10, at most 95"},
    {204, 7, 21, SG, "1–9: 83; from 10: 84, +1 per further 10, at most 95"},
    {204, 7, 2, S, "1–29: 75; 30–40: 71; 41–59: 70; from 60: 69, −1 per further 10, at least 55"},
    {204, 8, 21, SG, "1–9: 67; from 10: 66, −1 per further 10, at least 55"},
    {204, 8, 2, S, "1–29: 75; 30–40: 71; 41–59: 70; from 60: 69, −1 per further 10, at least 55"},
    {206, 1, 21, V,
     "0–49: 75; 50–60: 80; 61–100: 79; 101–109: 83; from 110: 84, +1 per further 10, at most 95"},
    {206, 1, 2, V,
     "0–49: 75; 50–60: 80; 61–100: 79; 101–109: 83; from 110: 84, +1 per further 10, at most 95"},
    {206, 2, 21, V,
     "0–49: 75; 50–60: 70; 61–100: 71; 101–109: 68; from 110: 67, −1 per further 10, at least 55"},
    {206, 2, 2, V,
     "0–49: 75; 50–60: 70; 61–100: 71; 101–109: 68; from 110: 67, −1 per further 10, at least 55"},
    {206, 3, 21, SG,
     "0–49: 75; 50–60: 80; 61–100: 79; 101–109: 83; from 110: 84, +1 per further 10, at most 95"},
    {206, 3, 2, SG,
     "0–49: 75; 50–60: 70; 61–100: 71; 101–109: 68; from 110: 67, −1 per further 10, at least 55"},
    {206, 4, 21, SG,
     "0–49: 75; 50–60: 70; 61–100: 71; 101–109: 68; from 110: 67, −1 per further 10, at least 55"},
    {206, 4, 2, SG,
     "0–49: 75; 50–60: 80; 61–100: 79; 101–109: 83; from 110: 84, +1 per further 10, at most 95"},
    {206, 5, 21, SG,
     "1–49: 75; 50–60: 80; 61–100: 79; 101–109: 83; from 110: 84, +1 per further 10, at most 95"},
    {206, 5, 2, N, "always 75"},
    {206, 6, 21, N, "always 75"},
    {206, 6, 2, SG,
     "1–49: 75; 50–60: 80; 61–100: 79; 101–109: 83; from 110: 84, +1 per further 10, at most 95"},
    {206, 7, 21, SG,
     "1–49: 75; 50–60: 70; 61–100: 71; 101–109: 68; from 110: 67, −1 per further 10, at least 55"},
    {206, 7, 2, N, "always 75"},
    {206, 8, 21, N, "always 75"},
    {206, 8, 2, SG,
     "1–49: 75; 50–60: 70; 61–100: 71; 101–109: 68; from 110: 67, −1 per further 10, at least 55"},
    {207, 1, 21, V,
     "0–49: 75; 50–60: 80; 61–100: 81; 101–109: 83; from 110: 84, +1 per further 10, at most 95"},
    {207, 1, 2, V,
     "0–49: 75; 50–60: 80; 61–100: 69; 101–109: 83; from 110: 84, +1 per further 10, at most 95"},
    {207, 2, 21, V,
     "0–49: 75; 50–60: 70; 61–100: 69; 101–109: 68; from 110: 67, −1 per further 10, at least 55"},
    {207, 2, 2, V,
     "0–49: 75; 50–60: 70; 61–100: 71; 101–109: 68; from 110: 67, −1 per further 10, at least 55"},
    {207, 3, 21, SG,
     "0–49: 75; 50–60: 70; 61–100: 69; 101–109: 68; from 110: 67, −1 per further 10, at least 55"},
    {207, 3, 2, SG,
     "0–49: 75; 50–60: 80; 61–100: 69; 101–109: 83; from 110: 84, +1 per further 10, at most 95"},
    {207, 4, 21, SG,
     "0–49: 75; 50–60: 80; 61–100: 81; 101–109: 83; from 110: 84, +1 per further 10, at most 95"},
    {207, 4, 2, SG,
     "0–49: 75; 50–60: 70; 61–100: 71; 101–109: 68; from 110: 67, −1 per further 10, at least 55"},
    {207, 5, 21, N, "always 75"},
    {207, 5, 2, V,
     "1–49: 75; 50–60: 80; 61–100: 69; 101–109: 83; from 110: 84, +1 per further 10, at most 95"},
    {207, 6, 21, V,
     "1–49: 75; 50–60: 80; 61–100: 81; 101–109: 83; from 110: 84, +1 per further 10, at most 95"},
    {207, 6, 2, N, "always 75"},
    {207, 7, 21, N, "always 75"},
    {207, 7, 2, V,
     "1–49: 75; 50–60: 70; 61–100: 71; 101–109: 68; from 110: 67, −1 per further 10, at least 55"},
    {207, 8, 21, V,
     "1–49: 75; 50–60: 70; 61–100: 69; 101–109: 68; from 110: 67, −1 per further 10, at least 55"},
    {207, 8, 2, N, "always 75"},
    {301, 1, 21, V, "0–49: 75; 50–60: 85; 61–79: 86; from 80: 87, +1 per further 10, at most 95"},
    {301, 1, 2, V, "0–49: 75; 50–60: 71; 61–79: 70; from 80: 69, −1 per further 10, at least 55"},
    {301, 2, 21, V, "0–49: 75; 50–60: 71; 61–79: 70; from 80: 69, −1 per further 10, at least 55"},
    {301, 2, 2, V, "0–49: 75; 50–60: 80; 61–79: 81; from 80: 82, +1 per further 10, at most 95"},
    {301, 3, 21, SG, "always 75"},
    {301, 3, 2, SG,
     "below 40: 75; 40–50: 71; 51–69: 70; from 70: 69, −1 per further 10, at least 55"},
    {301, 4, 21, SG,
     "below 40: 75; 40–50: 85; 51–69: 86; from 70: 87, +1 per further 10, at most 95"},
    {301, 4, 2, SG, "always 75"},
    {301, 5, 21, N, "always 85"},
    {301, 5, 2, S, "1–10: 71; 11–29: 70; from 30: 69, −1 per further 10, at least 55"},
    {301, 6, 21, S, "1–10: 85; 11–29: 86; from 30: 87, +1 per further 10, at most 95"},
    {301, 6, 2, N, "always 71"},
    {301, 7, 21, N, "always 71"},
    {301, 7, 2, S, "1–10: 80; 11–29: 81; from 30: 82, +1 per further 10, at most 95"},
    {301, 8, 21, S, "1–10: 71; 11–29: 70; from 30: 69, −1 per further 10, at least 55"},
    {301, 8, 2, N, "always 80"},
};

struct grade_ref {
  std::vector<int> by_type;
  int other;
  // The range is checked before the cast, so negative types also end up at the default. On the
  // 0202, type 5 gives 50, while 6 and -1 both give 40.
  int of(int type) const {
    return type >= 0 && type < static_cast<int>(by_type.size())
               ? by_type[static_cast<std::size_t>(type)]
               : other;
  }
};

// The position in the list is the type. Type 0 adds nothing except on the 0301, where it adds 40;
// the lists of the 0206 and 0207 go on to type 7.
const std::map<int, grade_ref> kGrades = {
    {202, {{0, 40, 10, 20, 30, 50}, 40}},         {203, {{0, 30, 10, 20, 40, 50}, 30}},
    {204, {{0, 40, 10, 20, 30, 50}, 40}},         {206, {{0, 30, 10, 20, 40, 50, 60, 70}, 30}},
    {207, {{0, 40, 10, 20, 30, 50, 60, 70}, 40}}, {301, {{40, 40, 10, 20, 30, 50}, 40}},
};

// A missing row is recorded as a failure, but the function must still return a valid reference, so
// it falls back to the first row.
const band_row& find_row(int model, int state, int pin) {
  for (const band_row& r : kBandRows) {
    if (r.model == model && r.state == state && r.pin == pin) return r;
  }
  ADD_FAILURE() << "no row " << model << "/" << state << "/" << pin;
  return kBandRows[0];
}

// The result doubles as the drive mode to send: 1 forward, 2 backward, 0 for a state without a
// drive part. turn_of does the same for left and right, except that the mode to send is its result
// plus 2.
int front_of(int state) {
  return state == 1 || state == 5 || state == 6 ? 1
                                                : (state == 2 || state == 7 || state == 8 ? 2 : 0);
}
int turn_of(int state) {
  return state == 3 || state == 5 || state == 7 ? 1
                                                : (state == 4 || state == 6 || state == 8 ? 2 : 0);
}

// Lies outside the range of 55 to 95 that the band tables use. A channel that still holds it was
// not written by the command under test.
constexpr int kSentinel = -7;

// Goes straight to the drive lookup, past the JSON checks and the watchdog reset of message 3. It
// takes the model from g_device_type, so device_init has to run first.
void drive(int type, int mode, int val) {
  const devcontrol_valt command{type, mode, val};
  device_walk_control(g_device_type, &command);
}

void set_sentinels() {
  pwmWrite(21, kSentinel);
  pwmWrite(2, kSentinel);
}

// The defaults stand in for the axis that a case does not vary. They must not be 0, because that
// would release the axis and change the state.
struct drive_case {
  int type = 0;
  int v = 55;
  int s = 30;
};

// Brings the model into `state` with the case's values, the last command
// being the one whose outputs are read.
void run_state(int state, const drive_case& c) {
  diff_drive_reset();
  const int front = front_of(state);
  const int turn = turn_of(state);
  // A combined state takes two commands, first the drive and then the turn. The sentinels are set
  // between them, so the outputs read later come from the turn command alone.
  if (front != 0 && turn != 0) drive(c.type, front, c.v);
  set_sentinels();
  if (turn != 0) {
    drive(c.type, turn + 2, c.s);
  } else {
    drive(c.type, front, c.v);
  }
}

// Computes what run_state should leave on one pin. The sum with the grade is done in long long
// because s can be as large as INT_MAX. An N row keeps x at 0, which works because its text is
// "always".
std::optional<int> expected_output(int model, int state, int pin, const drive_case& c) {
  const band_row& r = find_row(model, state, pin);
  long long x = 0;
  switch (r.src) {
    case V: x = c.v; break;
    case S: x = c.s; break;
    case SG: x = static_cast<long long>(c.s) + kGrades.at(model).of(c.type); break;
    case N: break;
  }
  return ref_value(parse_bands(r.text), x);
}

class BandEdges : public ControlTest, public ::testing::WithParamInterface<int> {};

TEST_P(BandEdges, EveryStateAndOutputFollowsItsBandsAtEveryEdge) {
  const int model = GetParam();
  device_init(model);
  // drive() sends to g_device_type, so with a wrong model number the comparisons below would test
  // another vehicle's table.
  ASSERT_EQ(g_device_type, model);
  const grade_ref& grade = kGrades.at(model);
  int cases = 0;
  for (const band_row& row : kBandRows) {
    if (row.model != model) continue;
    const auto bands = parse_bands(row.text);
    const std::vector<long long> xs = row.src == N ? std::vector<long long>{1} : edge_values(bands);
    for (long long x : xs) {
      drive_case c;
      if (row.src == V) {
        if (x == 0) continue;  // a drive value of 0 releases the drive
        c.v = static_cast<int>(x);
      } else if (row.src == S) {
        if (x == 0) continue;
        c.s = static_cast<int>(x);
      } else if (row.src == SG) {
        bool found = false;
        // The probe x is the sum of turn value and grade, so the turn value is found by
        // subtraction and has to stay positive. Type 0 does for models where it adds nothing. On
        // the 0301 it adds 40: x = 39 would need -1, so type 2 with grade 10 is used, giving s =
        // 29. If no type fits, the probe is skipped.
        for (int type : {0, 2, 3, 4}) {
          const long long s = x - grade.of(type);
          if (s > 0 && s <= INT_MAX) {
            c.type = type;
            c.s = static_cast<int>(s);
            found = true;
            break;
          }
        }
        if (!found) continue;
      }
      run_state(row.state, c);
      // Both channels are checked although the probe comes from one row. The other pin is looked
      // up in its own row, so a command that sets one channel well and upsets the other still
      // fails.
      for (int pin : {21, 2}) {
        const int want = expected_output(model, row.state, pin, c).value_or(kSentinel);
        EXPECT_EQ(sim_board_pin(pin).pwm_value, want)
            << "model " << model << " state " << row.state << " pin " << pin << " (row pin "
            << row.pin << ", x " << x << ", type " << c.type << " v " << c.v << " s " << c.s << ")";
      }
      ++cases;
    }
  }
  // Guards against a loop that skips nearly everything and passes without testing.
  EXPECT_GT(cases, 200);
}

INSTANTIATE_TEST_SUITE_P(StatefulModels, BandEdges, ::testing::Values(202, 203, 204, 206, 207, 301),
                         [](const auto& p) { return std::to_string(p.param); });

class TurnGrades : public ControlTest, public ::testing::WithParamInterface<int> {};

// The grade comes from the type field of each command; a type past the
// model's list takes the model's default grade.
TEST_P(TurnGrades, EveryTypeShiftsTheTurnOnTheSpotByItsGrade) {
  const int model = GetParam();
  device_init(model);
  const grade_ref& grade = kGrades.at(model);
  for (int state : {3, 4}) {
    for (int pin : {21, 2}) {
      const band_row& row = find_row(model, state, pin);
      const auto bands = parse_bands(row.text);
      // A row with a single band has no edge that a grade could shift.
      if (bands.size() < 2) continue;
      // Both sides of the edge between the first two bands pin the grade.
      for (long long x : {bands[1].lo - 1, bands[1].lo}) {
        // On the 0202, the second band for a left turn starts at 30 on pin 21. With type 2, whose
        // grade is 10, turn values of 19 and 20 must give 75 and 71. A grade that is off by one
        // fails on one of the two sides. Types outside the list must behave as the default grade
        // does.
        for (int type : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100}) {
          drive_case c;
          c.type = type;
          c.s = static_cast<int>(x - grade.of(type));
          // A turn value of 0 or less would release the turn instead of testing the grade. This
          // happens when the grade alone already reaches the edge.
          if (c.s <= 0) continue;
          run_state(state, c);
          EXPECT_EQ(sim_board_pin(pin).pwm_value, ref_value(bands, x).value_or(kSentinel))
              << "model " << model << " state " << state << " pin " << pin << " type " << type
              << " s " << c.s;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StatefulModels, TurnGrades,
                         ::testing::Values(202, 203, 204, 206, 207, 301),
                         [](const auto& p) { return std::to_string(p.param); });

class StateRules : public ControlTest, public ::testing::WithParamInterface<int> {};

TEST_P(StateRules, ReleasingBothAxesReturnsBothChannelsToNeutral) {
  device_init(GetParam());
  // Starts from forward plus left and releases one axis after the other, so both stored directions
  // have to be cleared. The backward run that follows checks a release in its own direction mode.
  drive(0, 1, 80);
  drive(0, 3, 70);
  drive(0, 1, 0);
  drive(0, 3, 0);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 75);
  EXPECT_EQ(sim_board_pin(2).pwm_value, 75);
  drive(0, 2, 80);
  drive(0, 2, 0);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 75);
  EXPECT_EQ(sim_board_pin(2).pwm_value, 75);
}

// A mode other than 1-4 keeps the state and writes its outputs again.
TEST_P(StateRules, OtherModesRewriteTheCurrentStateWithoutChangingIt) {
  const int model = GetParam();
  device_init(model);
  drive(1, 2, 65);
  drive(1, 4, 45);
  const int p21 = sim_board_pin(21).pwm_value;
  const int p2 = sim_board_pin(2).pwm_value;
  for (int mode : {7, 0, 5, -1, 99}) {
    // Without the sentinels, a command that did nothing would look the same as one that wrote the
    // old values again. The val of 12 must not be stored either, or the outputs would change.
    set_sentinels();
    drive(1, mode, 12);
    EXPECT_EQ(sim_board_pin(21).pwm_value, p21) << "mode " << mode;
    EXPECT_EQ(sim_board_pin(2).pwm_value, p2) << "mode " << mode;
  }
  // The state is still backward 65 + right 45: releasing the turn leaves
  // backward 65 alone.
  drive(1, 4, 0);
  // The expected state is 2 with the drive value from the start of the test. If one of the odd
  // modes had stored its 12, the drive would now be in the lowest band.
  drive_case c;
  c.type = 1;
  c.v = 65;
  for (int pin : {21, 2}) {
    EXPECT_EQ(sim_board_pin(pin).pwm_value, expected_output(model, 2, pin, c).value_or(kSentinel))
        << pin;
  }
}

// A release keeps the last value: a new direction alone combines with it.
TEST_P(StateRules, ReleaseKeepsTheLastValueAndTheStopKeepsTheState) {
  const int model = GetParam();
  device_init(model);
  drive(0, 1, 70);
  drive(0, 3, 45);
  // The stop parks both channels but must leave the stored direction and values alone, which the
  // next command shows.
  device_stop(model);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 75);
  EXPECT_EQ(sim_board_pin(2).pwm_value, 75);
  // Mode 7 sets nothing itself, so the outputs come from the state kept through the stop. On the
  // 0202, left 45 during forward travel gives 71 on pin 21 and 80 on pin 2. A stop that cleared
  // the state would not give this pair.
  drive(0, 7, 0);  // after the stop the next command sees forward 70 + left 45
  drive_case c;
  c.v = 70;
  c.s = 45;
  for (int pin : {21, 2}) {
    EXPECT_EQ(sim_board_pin(pin).pwm_value, expected_output(model, 5, pin, c).value_or(kSentinel))
        << pin;
  }
}

INSTANTIATE_TEST_SUITE_P(StatefulModels, StateRules,
                         ::testing::Values(202, 203, 204, 206, 207, 301),
                         [](const auto& p) { return std::to_string(p.param); });

TEST_F(ControlTest, Tank0202TurnsDuringTravelFromTheTurnValueAlone) {
  device_init(202);
  ctltest::send3(0, 1, 45);
  EXPECT_EQ(sim_board_pin(2).pwm_value, 79);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 75);
  // The same turn value goes through a different band list for each pin: 60 starts the last band
  // of pin 2 and gives 81, but lies in the 51 to 69 band of pin 21 and gives 70. The forward value
  // of 45 plays no part until the turn is released.
  ctltest::send3(0, 3, 60);
  EXPECT_EQ(sim_board_pin(2).pwm_value, 81);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 70);
  ctltest::send3(0, 3, 0);
  EXPECT_EQ(sim_board_pin(2).pwm_value, 79);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 75);

  // Drops the stored forward command so that the next turns are on the spot, where the grade
  // counts. Type 5 makes 10 into 60 and gives 69; type 0 leaves it at 10, inside the neutral band.
  diff_drive_reset();
  ctltest::send3(5, 3, 10);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 69);
  ctltest::send3(0, 3, 10);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 75);
}

TEST_F(ControlTest, Tank0206MiddleBandIsWeakerThanTheFirst) {
  device_init(206);
  // The output is not monotonic: 55 gives 80, 80 gives 79 and 105 gives 83. Code that assumes a
  // larger val always means a stronger output would break this model.
  for (const auto& [val, want] : std::vector<std::pair<int, int>>{{55, 80}, {80, 79}, {105, 83}}) {
    ctltest::send3(0, 1, val);
    EXPECT_EQ(sim_board_pin(21).pwm_value, want) << val;
    EXPECT_EQ(sim_board_pin(2).pwm_value, want) << val;
  }
}

// ---------------------------------------------------------------------------
// Models where each mode writes one output (0101, 0103, 0104). `after`: the
// drive command sent before (0 none, 1 forward, 2 backward).

struct mode_row {
  int model;
  int after;
  int mode;
  int pin;
  const char* text;
};

// A turn value of 0 releases the turn and centres the turn channel in every
// drive state.
const mode_row kModeRows[] = {
    {101, 0, 1, 21, "0–49: 75; 50–60: 70; 61–79: 69; from 80: 68, −1 per further 10, at least 55"},
    {101, 0, 2, 21, "0–49: 75; 50–60: 78; 61–79: 79; from 80: 80, +1 per further 10, at most 95"},
    {103, 0, 1, 2, "0–49: 75; 50–60: 80; 61–79: 81; from 80: 82, +1 per further 10, at most 95"},
    {103, 0, 2, 2, "0–49: 75; 50–60: 70; 61–79: 69; from 80: 68, −1 per further 10, at least 55"},
    {103, 0, 3, 21, "0–49: 75; 50–60: 70; 61–79: 69; from 80: 68, −1 per further 10, at least 55"},
    {103, 0, 4, 21, "0–49: 75; 50–60: 80; 61–79: 81; from 80: 82, +1 per further 10, at most 95"},
    {103, 1, 3, 21, "0–49: 75; 50–60: 70; 61–79: 69; from 80: 68, −1 per further 10, at least 55"},
    {103, 1, 4, 21, "0–49: 75; 50–60: 80; 61–79: 81; from 80: 82, +1 per further 10, at most 95"},
    {103, 2, 3, 21, "0–49: 75; 50–60: 80; 61–79: 81; from 80: 82, +1 per further 10, at most 95"},
    {103, 2, 4, 21, "0–49: 75; 50–60: 70; 61–79: 69; from 80: 68, −1 per further 10, at least 55"},
    {103, 2, 1, 2, "0–49: 75; 50–60: 80; 61–79: 81; from 80: 82, +1 per further 10, at most 95"},
    {103, 1, 2, 2, "0–49: 75; 50–60: 70; 61–79: 69; from 80: 68, −1 per further 10, at least 55"},
    {104, 0, 1, 21, "0–39: 75; 40–50: 65; 51–69: 63; from 70: 62, −1 per further 10, at least 55"},
    {104, 0, 2, 21, "0–39: 75; 40–50: 85; 51–69: 87; from 70: 88, +1 per further 10, at most 95"},
    {104, 0, 3, 2, "0: 75; from 1: 60"},
    {104, 0, 4, 2, "0: 75; from 1: 90"},
    {104, 1, 3, 2, "0: 75; from 1: 60"},
    {104, 1, 4, 2, "0: 75; from 1: 90"},
    {104, 2, 3, 2, "0: 75; from 1: 60"},
    {104, 2, 4, 2, "0: 75; from 1: 90"},
};

TEST_F(ControlTest, SingleOutputModelsFollowTheirBandsAtEveryEdge) {
  int cases = 0;
  for (const mode_row& row : kModeRows) {
    devcontrol_reset_state();
    device_init(row.model);
    const auto bands = parse_bands(row.text);
    // Unlike in the stateful test, 0 is not skipped here, because these rows also define what a
    // release writes.
    for (long long x : edge_values(bands)) {
      diff_drive_reset();
      // The earlier drive command has to come before the sentinels. It writes an output itself,
      // which would otherwise look like a write by the mode under test.
      if (row.after != 0) drive(0, row.after, 55);
      set_sentinels();
      drive(0, row.mode, static_cast<int>(x));
      const int other = row.pin == 21 ? 2 : 21;
      EXPECT_EQ(sim_board_pin(row.pin).pwm_value, ref_value(bands, x).value_or(kSentinel))
          << "model " << row.model << " after " << row.after << " mode " << row.mode << " x " << x;
      EXPECT_EQ(sim_board_pin(other).pwm_value, kSentinel)
          << "model " << row.model << " mode " << row.mode << " wrote the other channel";
      ++cases;
    }
  }
  EXPECT_GT(cases, 300);
}

TEST_F(ControlTest, SingleOutputModelsIgnoreOtherModes) {
  for (int model : {101, 103, 104, 106}) {
    devcontrol_reset_state();
    device_init(model);
    const std::size_t mark = ctltest::calls_now();
    // These models write nothing for an unknown mode, while the stateful ones write their current
    // outputs again. The two kinds must not share that rule.
    for (int mode : {0, 5, 7, -1, 1000}) drive(0, mode, 80);
    EXPECT_TRUE(ctltest::writes_from(mark).empty()) << model;
  }
}

TEST_F(ControlTest, Excavator0103TurnSenseFollowsTheLastDriveCommand) {
  device_init(103);
  ctltest::send3(0, 2, 60);
  // After a backward command, left 55 gives 80. After the forward command below, the same left 55
  // gives 70, so the turn depends on the drive direction stored last.
  ctltest::send3(0, 3, 55);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 80);
  ctltest::send3(0, 1, 60);
  ctltest::send3(0, 3, 55);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 70);
  // A released drive (val 0) still counts as a forward command.
  ctltest::send3(0, 2, 60);
  ctltest::send3(0, 1, 0);
  // Right 55 gives 80 after forward and 70 after backward. The 80 shows that the forward command
  // with val 0 replaced the stored backward direction.
  ctltest::send3(0, 4, 55);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 80);
}

// The steering servo of the 0101: the angle val + 65 (left) or 120 - val
// (right), through the single-precision pulse formula.
TEST_F(ControlTest, Car0101SteersWithTheServoValueOfTheAngle) {
  device_init(101);
  // Servo values for val 45 to 69, indexed by val - 45. The first entries belong to angles 45 + 65
  // = 110 and 120 - 45 = 75. They are written out rather than computed, so a change in rounding or
  // in floating-point precision shows up as a difference of one.
  const std::vector<int> left = {86, 86, 87, 87, 88, 88, 89, 89, 90, 91, 91, 92, 92,
                                 93, 93, 94, 95, 95, 96, 96, 97, 97, 98, 98, 99};
  const std::vector<int> right = {66, 66, 65, 65, 64, 63, 63, 62, 62, 61, 61, 60, 60,
                                  59, 58, 58, 57, 57, 56, 56, 55, 55, 54, 53, 53};
  for (int val = 45; val <= 69; ++val) {
    drive(0, 3, val);
    EXPECT_EQ(sim_board_pin(2).pwm_value, left[static_cast<std::size_t>(val - 45)]) << val;
    drive(0, 4, val);
    EXPECT_EQ(sim_board_pin(2).pwm_value, right[static_cast<std::size_t>(val - 45)]) << val;
  }
  // Below 45 both directions centre the servo. INT_MIN also checks that the limit is tested before
  // the angle is worked out, because 120 - INT_MIN does not fit in an int.
  for (int val : {INT_MIN, -1, 0, 44}) {
    drive(0, 3, val);
    EXPECT_EQ(sim_board_pin(2).pwm_value, 75) << val;
    drive(0, 4, val);
    EXPECT_EQ(sim_board_pin(2).pwm_value, 75) << val;
  }
  // From 70 on the servo value is fixed, 100 to the left and 44 to the right. For INT_MAX the
  // limit has to apply before 65 is added, or the sum would overflow.
  for (int val : {70, 71, 100, INT_MAX}) {
    drive(0, 3, val);
    EXPECT_EQ(sim_board_pin(2).pwm_value, 100) << val;
    drive(0, 4, val);
    EXPECT_EQ(sim_board_pin(2).pwm_value, 44) << val;
  }
  EXPECT_EQ(sim_board_pin(21).pwm_value, 75) << "steering leaves the drive channel alone";
}

// ---------------------------------------------------------------------------
// 0106: H-bridges on soft-PWM pins with their levels, servo on pin 2.

struct h_bridge {
  int duty7, level7, duty5, level5;
};

h_bridge drive_bridge() {
  return {sim_board_pin(7).soft_duty, sim_board_pin(7).level, sim_board_pin(5).soft_duty,
          sim_board_pin(5).level};
}

TEST_F(ControlTest, Car0106DrivesItsMotorBridgeByDuty) {
  device_init(106);
  struct row {
    int mode, val;
    h_bridge want;
  };
  // Mode 1 drives pin 7 and mode 2 pin 5, with the other side at duty 0 and level 0. The running
  // duties fit 20 + (val - 50) * 40 / 150, cut to a whole number: val 100 gives 20 + 13 = 33.
  // Values up to 50 switch the bridge off, and from 200 on the duty stays at 60.
  const std::vector<row> rows = {
      {1, 100, {33, 1, 0, 0}}, {1, 51, {20, 1, 0, 0}},      {1, 199, {59, 1, 0, 0}},
      {1, 200, {60, 1, 0, 0}}, {1, INT_MAX, {60, 1, 0, 0}}, {1, 50, {0, 0, 0, 0}},
      {2, 100, {0, 0, 33, 1}}, {2, 52, {0, 0, 20, 1}},      {2, 5000, {0, 0, 60, 1}},
      {2, -40, {0, 0, 0, 0}},  {1, INT_MIN, {0, 0, 0, 0}},
  };
  for (const row& r : rows) {
    // Ends with the backward side running, so a forward row has to switch pin 5 off as well as pin
    // 7 on. A row that forgot the opposite side would leave both on.
    drive(0, 1, 120);  // something running before each row
    drive(0, 2, 120);
    drive(0, r.mode, r.val);
    const h_bridge got = drive_bridge();
    EXPECT_EQ(got.duty7, r.want.duty7) << r.mode << "/" << r.val;
    EXPECT_EQ(got.level7, r.want.level7) << r.mode << "/" << r.val;
    EXPECT_EQ(got.duty5, r.want.duty5) << r.mode << "/" << r.val;
    EXPECT_EQ(got.level5, r.want.level5) << r.mode << "/" << r.val;
  }
}

TEST_F(ControlTest, Car0106SteersWithItsBridgeAndServo) {
  device_init(106);
  struct row {
    int mode, val, servo;
    int duty24, level24, duty26, level26;
  };
  // From 42 on the bridge runs at a fixed duty of 60, on pin 24 for left and 26 for right, while
  // the servo moves with val. At 42 the servo is still centred at 75 although the bridge already
  // runs; 50 gives 83 or 66, and from 62 on it holds 97 or 52.
  const std::vector<row> rows = {
      {3, 41, 75, 0, 0, 0, 0},    {4, -3, 75, 0, 0, 0, 0},      {3, 42, 75, 60, 1, 0, 0},
      {4, 42, 75, 0, 0, 60, 1},   {3, 50, 83, 60, 1, 0, 0},     {4, 50, 66, 0, 0, 60, 1},
      {3, 62, 97, 60, 1, 0, 0},   {4, 62, 52, 0, 0, 60, 1},     {3, INT_MAX, 97, 60, 1, 0, 0},
      {4, 1000, 52, 0, 0, 60, 1}, {3, INT_MIN, 75, 0, 0, 0, 0},
  };
  for (const row& r : rows) {
    // Leaves the left side running, so right-hand rows must switch pin 24 off. The sentinel then
    // proves that even a centred servo is written and not just left as it was.
    drive(0, 3, 55);
    pwmWrite(2, kSentinel);
    drive(0, r.mode, r.val);
    EXPECT_EQ(sim_board_pin(2).pwm_value, r.servo) << r.mode << "/" << r.val;
    EXPECT_EQ(sim_board_pin(24).soft_duty, r.duty24) << r.mode << "/" << r.val;
    EXPECT_EQ(sim_board_pin(24).level, r.level24) << r.mode << "/" << r.val;
    EXPECT_EQ(sim_board_pin(26).soft_duty, r.duty26) << r.mode << "/" << r.val;
    EXPECT_EQ(sim_board_pin(26).level, r.level26) << r.mode << "/" << r.val;
  }
}

// ---------------------------------------------------------------------------
// 0302: one fixed row of duties per state.

struct boat_out {
  // Soft-PWM duties of pins 12, 14, 20 and 11 in that order, then the level of pin 18. The rows
  // below are positional, so they depend on this order.
  int d12, d14, d20, d11, enable;
  bool operator==(const boat_out&) const = default;
};

boat_out boat() {
  return {sim_board_pin(12).soft_duty, sim_board_pin(14).soft_duty, sim_board_pin(20).soft_duty,
          sim_board_pin(11).soft_duty, sim_board_pin(18).level};
}

std::ostream& operator<<(std::ostream& os, const boat_out& b) {
  return os << "12=" << b.d12 << " 14=" << b.d14 << " 20=" << b.d20 << " 11=" << b.d11
            << " 18=" << b.enable;
}

TEST_F(ControlTest, Boat0302RunsTheRowOfItsState) {
  device_init(302);
  const boat_out stop = {0, 0, 0, 0, 0};
  // Pins 12 and 14 form one pair and 20 and 11 the other. Forward puts 29 on the first pin of each
  // pair and 1 on the second; backward puts 20 on the second and 0 on the first. A turn runs one
  // pair and leaves the other at 0.
  const boat_out fwd = {29, 1, 29, 1, 1};
  const boat_out back = {0, 20, 0, 20, 1};
  const boat_out left = {0, 0, 29, 1, 1};
  const boat_out right = {29, 1, 0, 0, 1};
  const boat_out back_left = {0, 0, 0, 20, 1};
  const boat_out back_right = {0, 20, 0, 0, 1};
  struct row {
    std::vector<std::pair<int, int>> commands;  // mode, val
    boat_out want;
  };
  // A turn replaces the straight row instead of adding to it, so left gives the same duties alone
  // and during forward travel. During backward travel the same pair is used, but with the backward
  // duties.
  const std::vector<row> rows = {
      {{{1, 40}}, fwd},
      {{{2, 40}}, back},
      {{{3, 40}}, left},
      {{{4, 40}}, right},
      {{{1, 40}, {3, 40}}, left},
      {{{1, 40}, {4, 40}}, right},
      {{{2, 40}, {3, 40}}, back_left},
      {{{2, 40}, {4, 40}}, back_right},
      {{{1, 40}, {4, 40}, {4, 0}}, fwd},  // turn released while forward
      {{{1, 40}, {1, 0}}, stop},
      {{{2, 1}, {7, 99}}, back},  // another mode re-runs the row
      {{{1, 0}}, stop},
      {{{1, 5}}, fwd},    // the rows ignore the value
      {{{1, -5}}, stop},  // a negative value releases, as 0 does
      {{{2, 40}, {2, -1}}, stop},
  };
  for (const row& r : rows) {
    // Each row must start from a cleared state and a still board. Pin 18 is lowered separately, so
    // a row that expects it high has to raise it itself.
    ship0302_reset();
    device_stop(302);
    digitalWrite(18, 0);
    for (const auto& [mode, val] : r.commands) drive(0, mode, val);
    EXPECT_EQ(boat(), r.want) << "commands " << r.commands.size() << " first mode "
                              << r.commands[0].first;
  }
  // The control source is read with the hardware mutex held. The lock is taken after the loop, so
  // no drive command runs while the test holds it.
  std::lock_guard<std::mutex> lock(ship0302_hw_mutex());
  EXPECT_EQ(ship0302_control_source(), 1);
}

TEST_F(ControlTest, Boat0302StopRowIsTheOnlyOneThatDropsTheEnable) {
  device_init(302);
  drive(0, 1, 40);
  ASSERT_EQ(sim_board_pin(18).level, 1);
  // Mode 3 with 0 must not be taken for a stop: the forward command is still active, and its row
  // keeps pin 18 high.
  drive(0, 3, 0);  // release of an unset turn: forward row again, enable stays
  EXPECT_EQ(sim_board_pin(18).level, 1);
  drive(0, 1, 0);
  EXPECT_EQ(boat(), (boat_out{0, 0, 0, 0, 0}));
  // Out-of-table indexes run the stop row.
  drive(0, 1, 40);
  std::lock_guard<std::mutex> lock(ship0302_hw_mutex());
  // The caller already holds the hardware mutex, and std::mutex is not recursive, so the row
  // function must not lock it again. The forward command just before makes the duties nonzero,
  // which means the zeros can only come from the stop row.
  ship0302_dir_row_run(9);
  EXPECT_EQ(boat(), (boat_out{0, 0, 0, 0, 0}));
}

}  // namespace
