// The two-channel drive models: every model is a table of speed bands per
// state and output; one interpreter turns a command into pulse values on the
// hardware channels 21 and 2.
#include "control/diff_drive.h"

#include <algorithm>
#include <mutex>

#include "control/device_tables.h"
#include "control/drive_bands.h"
#include "control/gpio_ops.h"
#include "control/testing.h"
#include "platform/gpio.h"

// Decodes a movement command into output writes along three paths. Stateful models merge the
// command into a remembered drive and turn direction under a lock, pick the row of rules for that
// combination and look up each output's value on a curve. Command-only models scan a short rule
// list and apply the first match; the 0103 also carries a flag between calls under its own lock.
// The 0106 handler computes duty and servo angle directly and sends ordered pin sequences. On both
// table paths a value outside every band skips the write, so the output keeps its last value.
std::optional<int> band_value(const band_curve& curve, long long x) {
  for (int i = 0; i < curve.count; ++i) {
    const band& b = curve.bands[static_cast<std::size_t>(i)];
    // Both ends are inclusive, so neighbouring bands must not share a value: where two overlap,
    // the earlier one wins.
    if (x < b.lo || x > b.hi) continue;
    switch (b.kind) {
      case band_kind::constant: return b.value;
      case band_kind::rising:
        // Integer division gives whole steps: with rising(70, 81), 79 still gives 81, 95 gives 81
        // + 2 = 83, and 210 reaches the cap of 95. The clamp runs in long long, before the
        // narrowing to int.
        return static_cast<int>(std::min<long long>(b.value + (x - b.lo) / 10, 95));
      case band_kind::falling:
        return static_cast<int>(std::max<long long>(b.value - (x - b.lo) / 10, 55));
      // The band's value is an angle offset here, not a pulse. With offset 65, x = 45 becomes 110
      // degrees and pulse 86, and x = 69 becomes 134 degrees and pulse 99.
      case band_kind::servo_plus: return servo_angle_value(static_cast<int>(x + b.value));
      case band_kind::servo_minus: return servo_angle_value(static_cast<int>(b.value - x));
    }
  }
  // Distinct from returning 75: the callers write nothing, so a curve starting at 1 leaves the
  // output alone for x = 0.
  return std::nullopt;
}

// A zero value clears the direction whichever of the two modes carries it, so mode 1 with 0 also
// ends a backward drive. The stored value survives the release; only the direction says whether it
// counts.
void drive_state_update(drive_state& state, const devcontrol_valt& command) {
  switch (command.mode) {
    case 1:
    case 2:
      if (command.val != 0) {
        state.front_t = command.mode;
        state.front_val = command.val;
      } else {
        state.front_t = 0;
      }
      break;
    case 3:
    case 4:
      if (command.val != 0) {
        // Modes 3 and 4 become 1 (left) and 2 (right), the numbering drive_state_index relies on.
        state.steering_t = command.mode - 2;
        state.steering_val = command.val;
      } else {
        state.steering_t = 0;
      }
      break;
    default: break;
  }
}

// With a turn set, the drive direction selects a pair of rows and the turn picks within it: left
// only is 1 + 0 + 2 = 3, forward + left is 1 + 2 + 2 = 5, backward + right is 2 + 4 + 2 = 8.
int drive_state_index(const drive_state& state) {
  if (state.steering_t == 0) return state.front_t;
  return state.steering_t + 2 * state.front_t + 2;
}

namespace {

// ---------------------------------------------------------------------------
// Stateful models: both outputs are computed from the whole drive state.

enum class band_source : std::uint8_t {
  v,   // drive value
  s,   // turn value
  sg,  // turn value + turn grade
};

// One output's share of a drive state: which input to read and the curve that maps it to a pulse
// for the pin.
struct output_rule {
  int pin;
  band_source source;
  band_curve curve;
};

// Turn grade by the command's type field; `other` for any type past the list.
struct grade_table {
  std::array<int, 8> grades;
  // The number of grades in use. The array has room for eight and is zero-filled after the listed
  // ones, so without this bound type 6 of a six-entry table would read 0 instead of `other`.
  int count;
  int other;
};

struct diff_drive_model {
  int id;
  grade_table grade;
  // Indexed by drive_state_index, so the rows must stay in its order: idle, forward, backward,
  // left, right, then the four combinations. The row labels are only comments; nothing checks
  // them.
  std::array<std::array<output_rule, 2>, kDriveStates> states;
};

constexpr auto V = band_source::v;
constexpr auto S = band_source::s;
constexpr auto SG = band_source::sg;

// clang-format off
constexpr diff_drive_model k_tank0202 = {202, {{0, 40, 10, 20, 30, 50}, 6, 40}, {{
  /* idle       */ {{{21, V, {always(75)}}, {2, V, {always(75)}}}},
  /* forward    */ {{{21, V, {always(75)}},
                     {2, V, {span(0, 39, 75), span(40, 50, 79), span(51, 69, 80), rising(70, 81)}}}},
  /* backward   */ {{{21, V, {always(75)}},
                     {2, V, {span(0, 39, 75), span(40, 50, 71), span(51, 69, 70), falling(70, 69)}}}},
  /* left       */ {{{21, SG, {span(0, 29, 75), span(30, 40, 71), span(41, 59, 70), falling(60, 69)}},
                     {2, SG, {always(75)}}}},
  /* right      */ {{{21, SG, {span(0, 29, 75), span(30, 40, 79), span(41, 59, 80), rising(60, 81)}},
                     {2, SG, {always(75)}}}},
  /* fwd+left   */ {{{21, S, {span(1, 39, 75), span(40, 50, 71), span(51, 69, 70), falling(70, 69)}},
                     {2, S, {span(1, 29, 75), span(30, 40, 79), span(41, 59, 80), rising(60, 81)}}}},
  /* fwd+right  */ {{{21, S, {span(1, 39, 75), span(40, 50, 79), span(51, 69, 80), rising(70, 81)}},
                     {2, S, {span(1, 29, 75), span(30, 40, 79), span(41, 59, 80), rising(60, 81)}}}},
  /* back+left  */ {{{21, S, {span(1, 39, 75), span(40, 50, 71), span(51, 69, 70), falling(70, 69)}},
                     {2, S, {span(1, 29, 75), span(30, 40, 71), span(41, 59, 70), falling(60, 69)}}}},
  /* back+right */ {{{21, S, {span(1, 39, 75), span(40, 50, 79), span(51, 69, 80), rising(70, 81)}},
                     {2, S, {span(1, 29, 75), span(30, 40, 71), span(41, 59, 70), falling(60, 69)}}}},
}}};

// Driving straight moves the two outputs to opposite sides of 75, and turning on the spot moves
// them to the same side. Left with turn value 20 and type 4 gives 20 + 40 = 60, so both outputs
// get 69. The combined states read the bare turn value: neither the grade nor the drive value
// affects them.
constexpr diff_drive_model k_tank0203 = {203, {{0, 30, 10, 20, 40, 50}, 6, 30}, {{
  /* idle       */ {{{21, V, {always(75)}}, {2, V, {always(75)}}}},
  /* forward    */ {{{21, V, {span(0, 39, 75), span(40, 50, 79), span(51, 69, 80), rising(70, 81)}},
                     {2, V, {span(0, 39, 75), span(40, 50, 71), span(51, 69, 70), falling(70, 69)}}}},
  /* backward   */ {{{21, V, {span(0, 39, 75), span(40, 50, 71), span(51, 69, 70), falling(70, 69)}},
                     {2, V, {span(0, 39, 75), span(40, 50, 79), span(51, 69, 80), rising(70, 81)}}}},
  /* left       */ {{{21, SG, {span(0, 29, 75), span(30, 40, 71), span(41, 59, 70), falling(60, 69)}},
                     {2, SG, {span(0, 29, 75), span(30, 40, 71), span(41, 59, 70), falling(60, 69)}}}},
  /* right      */ {{{21, SG, {span(0, 29, 75), span(30, 40, 79), span(41, 59, 80), rising(60, 81)}},
                     {2, SG, {span(0, 29, 75), span(30, 40, 79), span(41, 59, 80), rising(60, 81)}}}},
  /* fwd+left   */ {{{21, S, {always(75)}},
                     {2, S, {span(1, 19, 70), falling(20, 69)}}}},
  /* fwd+right  */ {{{21, S, {span(1, 19, 80), rising(20, 81)}},
                     {2, S, {always(75)}}}},
  /* back+left  */ {{{21, S, {always(75)}},
                     {2, S, {span(1, 19, 80), rising(20, 81)}}}},
  /* back+right */ {{{21, S, {span(1, 19, 70), falling(20, 69)}},
                     {2, S, {always(75)}}}},
}}};

// In the combined states pin 21 reads turn plus grade while pin 2 reads the turn value alone, so
// one command lands in different bands. Forward + left with turn 15 and type 3 (grade 20) puts 35
// on pin 21's curve, 84 + 2 = 86, and 15 on pin 2's curve, which is still 75.
constexpr diff_drive_model k_tank0204 = {204, {{0, 40, 10, 20, 30, 50}, 6, 40}, {{
  /* idle       */ {{{21, V, {always(75)}}, {2, V, {always(75)}}}},
  /* forward    */ {{{21, V, {always(75)}},
                     {2, V, {span(0, 39, 75), span(40, 50, 79), span(51, 69, 80), rising(70, 81)}}}},
  /* backward   */ {{{21, V, {always(75)}},
                     {2, V, {span(0, 39, 75), span(40, 50, 71), span(51, 69, 70), falling(70, 69)}}}},
  /* left       */ {{{21, SG, {span(0, 49, 75), span(50, 60, 79), span(61, 79, 80), rising(80, 81)}},
                     {2, SG, {always(75)}}}},
  /* right      */ {{{21, SG, {span(0, 49, 75), span(50, 60, 71), span(61, 79, 70), falling(80, 69)}},
                     {2, SG, {always(75)}}}},
  /* fwd+left   */ {{{21, SG, {span(1, 9, 83), rising(10, 84)}},
                     {2, S, {span(1, 29, 75), span(30, 40, 79), span(41, 59, 80), rising(60, 81)}}}},
  /* fwd+right  */ {{{21, SG, {span(1, 9, 67), falling(10, 66)}},
                     {2, S, {span(1, 29, 75), span(30, 40, 79), span(41, 59, 80), rising(60, 81)}}}},
  /* back+left  */ {{{21, SG, {span(1, 9, 83), rising(10, 84)}},
                     {2, S, {span(1, 29, 75), span(30, 40, 71), span(41, 59, 70), falling(60, 69)}}}},
  /* back+right */ {{{21, SG, {span(1, 9, 67), falling(10, 66)}},
                     {2, S, {span(1, 29, 75), span(30, 40, 71), span(41, 59, 70), falling(60, 69)}}}},
}}};

// 0206: the middle band 61-100 is one step weaker than 50-60.
constexpr band_curve k_0206_up = {span(0, 49, 75), span(50, 60, 80), span(61, 100, 79),
                                  span(101, 109, 83), rising(110, 84)};
// Not an exact mirror of the rising curve: above 100 this side sits 7 and 8 below 75 (68, 67),
// while the other sits 8 and 9 above it (83, 84). Do not derive one from the other.
constexpr band_curve k_0206_down = {span(0, 49, 75), span(50, 60, 70), span(61, 100, 71),
                                    span(101, 109, 68), falling(110, 67)};
// Starts at 1 instead of 0, so a sum of exactly 0 holds the output instead of writing 75. The turn
// value is non-zero in a combined state, so that takes a negative turn cancelling the grade, such
// as -30 with grade 30.
constexpr band_curve k_0206_up_turning = {span(1, 49, 75), span(50, 60, 80), span(61, 100, 79),
                                          span(101, 109, 83), rising(110, 84)};
constexpr band_curve k_0206_down_turning = {span(1, 49, 75), span(50, 60, 70), span(61, 100, 71),
                                            span(101, 109, 68), falling(110, 67)};

// While driving and turning, one output rests at 75 and the other follows turn plus grade; the
// drive value plays no part. Forward + left with turn 40 and type 1 (grade 30) gives 70, so pin 21
// gets 79 and pin 2 gets 75.
constexpr diff_drive_model k_tank0206 = {206, {{0, 30, 10, 20, 40, 50, 60, 70}, 8, 30}, {{
  /* idle       */ {{{21, V, {always(75)}}, {2, V, {always(75)}}}},
  /* forward    */ {{{21, V, k_0206_up}, {2, V, k_0206_up}}},
  /* backward   */ {{{21, V, k_0206_down}, {2, V, k_0206_down}}},
  /* left       */ {{{21, SG, k_0206_up}, {2, SG, k_0206_down}}},
  /* right      */ {{{21, SG, k_0206_down}, {2, SG, k_0206_up}}},
  /* fwd+left   */ {{{21, SG, k_0206_up_turning}, {2, SG, {always(75)}}}},
  /* fwd+right  */ {{{21, SG, {always(75)}}, {2, SG, k_0206_up_turning}}},
  /* back+left  */ {{{21, SG, k_0206_down_turning}, {2, SG, {always(75)}}}},
  /* back+right */ {{{21, SG, {always(75)}}, {2, SG, k_0206_down_turning}}},
}}};

// 0207: the combined states follow the drive value.
constexpr diff_drive_model k_tank0207 = {207, {{0, 40, 10, 20, 30, 50, 60, 70}, 8, 40}, {{
  /* idle       */ {{{21, V, {always(75)}}, {2, V, {always(75)}}}},
  /* forward    */ {{{21, V, {span(0, 49, 75), span(50, 60, 80), span(61, 100, 81), span(101, 109, 83), rising(110, 84)}},
                     {2, V, {span(0, 49, 75), span(50, 60, 80), span(61, 100, 69), span(101, 109, 83), rising(110, 84)}}}},
  /* backward   */ {{{21, V, {span(0, 49, 75), span(50, 60, 70), span(61, 100, 69), span(101, 109, 68), falling(110, 67)}},
                     {2, V, {span(0, 49, 75), span(50, 60, 70), span(61, 100, 71), span(101, 109, 68), falling(110, 67)}}}},
  /* left       */ {{{21, SG, {span(0, 49, 75), span(50, 60, 70), span(61, 100, 69), span(101, 109, 68), falling(110, 67)}},
                     {2, SG, {span(0, 49, 75), span(50, 60, 80), span(61, 100, 69), span(101, 109, 83), rising(110, 84)}}}},
  /* right      */ {{{21, SG, {span(0, 49, 75), span(50, 60, 80), span(61, 100, 81), span(101, 109, 83), rising(110, 84)}},
                     {2, SG, {span(0, 49, 75), span(50, 60, 70), span(61, 100, 71), span(101, 109, 68), falling(110, 67)}}}},
  /* fwd+left   */ {{{21, V, {always(75)}},
                     {2, V, {span(1, 49, 75), span(50, 60, 80), span(61, 100, 69), span(101, 109, 83), rising(110, 84)}}}},
  /* fwd+right  */ {{{21, V, {span(1, 49, 75), span(50, 60, 80), span(61, 100, 81), span(101, 109, 83), rising(110, 84)}},
                     {2, V, {always(75)}}}},
  /* back+left  */ {{{21, V, {always(75)}},
                     {2, V, {span(1, 49, 75), span(50, 60, 70), span(61, 100, 71), span(101, 109, 68), falling(110, 67)}}}},
  /* back+right */ {{{21, V, {span(1, 49, 75), span(50, 60, 70), span(61, 100, 69), span(101, 109, 68), falling(110, 67)}},
                     {2, V, {always(75)}}}},
}}};

// 0301: types 0 and 1 both give grade 40.
constexpr diff_drive_model k_ship0301 = {301, {{40, 40, 10, 20, 30, 50}, 6, 40}, {{
  /* idle       */ {{{21, V, {always(75)}}, {2, V, {always(75)}}}},
  /* forward    */ {{{21, V, {span(0, 49, 75), span(50, 60, 85), span(61, 79, 86), rising(80, 87)}},
                     {2, V, {span(0, 49, 75), span(50, 60, 71), span(61, 79, 70), falling(80, 69)}}}},
  /* backward   */ {{{21, V, {span(0, 49, 75), span(50, 60, 71), span(61, 79, 70), falling(80, 69)}},
                     {2, V, {span(0, 49, 75), span(50, 60, 80), span(61, 79, 81), rising(80, 82)}}}},
  /* left       */ {{{21, SG, {always(75)}},
                     {2, SG, {below(40, 75), span(40, 50, 71), span(51, 69, 70), falling(70, 69)}}}},
  /* right      */ {{{21, SG, {below(40, 75), span(40, 50, 85), span(51, 69, 86), rising(70, 87)}},
                     {2, SG, {always(75)}}}},
  /* fwd+left   */ {{{21, S, {always(85)}},
                     {2, S, {span(1, 10, 71), span(11, 29, 70), falling(30, 69)}}}},
  /* fwd+right  */ {{{21, S, {span(1, 10, 85), span(11, 29, 86), rising(30, 87)}},
                     {2, S, {always(71)}}}},
  /* back+left  */ {{{21, S, {always(71)}},
                     {2, S, {span(1, 10, 80), span(11, 29, 81), rising(30, 82)}}}},
  /* back+right */ {{{21, S, {span(1, 10, 71), span(11, 29, 70), falling(30, 69)}},
                     {2, S, {always(80)}}}},
}}};
// clang-format on

int turn_grade(const grade_table& table, int type) {
  // Negative types fail the first test and also take `other`. For the 0202, type 3 gives 20, while
  // type 6 and type -1 both give 40.
  if (type >= 0 && type < table.count) return table.grades[static_cast<std::size_t>(type)];
  return table.other;
}

// The state of one stateful model, one instance each, guarded by its `mu`.
// Messages from several brokers arrive on different threads, so an update
// and the writes it leads to happen together.
struct locked_drive {
  std::mutex mu;
  drive_state state;
};

// These instances keep directions and values from one message to the next. diff_drive_reset lists
// them by name, so a new model's instance must be added there too.
locked_drive tank0202_drive;
locked_drive tank0203_drive;
locked_drive tank0204_drive;
locked_drive tank0206_drive;
locked_drive tank0207_drive;
locked_drive ship0301_drive;

// Merges the command into the state, then writes both outputs of the resulting row, including the
// one the command did not address, because a new drive direction can change what a held turn
// requires.
void diff_drive_run(const diff_drive_model& model, locked_drive& drive,
                    const devcontrol_valt* command) {
  if (command == nullptr) return;
  // Held through the writes as well as the update. If it were released in between, a second thread
  // could update the state and write first, and the older values would then overwrite the newer
  // ones.
  std::lock_guard<std::mutex> lock(drive.mu);
  drive_state& st = drive.state;
  // Must come before the row lookup and the value selection below, so that both see this command.
  drive_state_update(st, *command);
  // The grade comes from the current command, even when that command only drives, and is not
  // stored. On the 0206 a left turn of 20 with type 1 sums to 50; a following forward command with
  // type 0 recomputes it as 20, which falls back to 75.
  const long long g = turn_grade(model.grade, command->type);
  // The update stores only directions 0 to 2, so the index stays within 0 to 8 and the cast cannot
  // wrap.
  for (const output_rule& rule : model.states[static_cast<std::size_t>(drive_state_index(st))]) {
    long long x = 0;
    switch (rule.source) {
      // May be left over from a released drive, but the rows without a drive direction either
      // ignore it or, when idle, use a constant curve.
      case band_source::v: x = st.front_val; break;
      case band_source::s: x = st.steering_val; break;
      case band_source::sg: x = st.steering_val + g; break;
    }
    if (const auto value = band_value(rule.curve, x)) pwmWrite(rule.pin, *value);
  }
}

// ---------------------------------------------------------------------------
// Models driven by the command alone: each mode writes one output. The 0103
// additionally remembers whether the last drive command went backward, which
// reverses its turn sense.

struct mode_rule {
  // 0 marks an unused slot, since shorter tables leave the rest of the array zero-filled.
  int mode;
  // Lets one mode have two rules with opposite curves: the 0103 lists modes 3 and 4 once for flag
  // 0 and once for flag 1.
  int flag;  // the rule applies only with this flag; -1 always
  int pin;
  band_curve curve;
  int set_flag;  // the flag after the command; -1 unchanged
};

// The 0103 fills all six slots, so a further rule there needs a larger value.
inline constexpr int kModeRulesMax = 6;

struct mode_drive_model {
  int id;
  // Searched in order, and the first rule that fits both mode and flag ends the search.
  std::array<mode_rule, kModeRulesMax> rules;
};

// clang-format off
constexpr mode_drive_model k_car0101 = {101, {{
  {1, -1, 21, {span(0, 49, 75), span(50, 60, 70), span(61, 79, 69), falling(80, 68)}, -1},
  {2, -1, 21, {span(0, 49, 75), span(50, 60, 78), span(61, 79, 79), rising(80, 80)}, -1},
  {3, -1, 2, {below(45, 75), above(69, 100), {45, 69, 65, band_kind::servo_plus}}, -1},
  {4, -1, 2, {below(45, 75), above(69, 44), {45, 69, 120, band_kind::servo_minus}}, -1},
}}};

// A turn released after a backward command centres the turn channel like
// one released after a forward command (0 belongs to the neutral band).
constexpr mode_drive_model k_car0103 = {103, {{
  {1, -1, 2, {span(0, 49, 75), span(50, 60, 80), span(61, 79, 81), rising(80, 82)}, 0},
  {2, -1, 2, {span(0, 49, 75), span(50, 60, 70), span(61, 79, 69), falling(80, 68)}, 1},
  {3, 0, 21, {span(0, 49, 75), span(50, 60, 70), span(61, 79, 69), falling(80, 68)}, -1},
  {3, 1, 21, {span(0, 49, 75), span(50, 60, 80), span(61, 79, 81), rising(80, 82)}, -1},
  {4, 0, 21, {span(0, 49, 75), span(50, 60, 80), span(61, 79, 81), rising(80, 82)}, -1},
  {4, 1, 21, {span(0, 49, 75), span(50, 60, 70), span(61, 79, 69), falling(80, 68)}, -1},
}}};

// The turn modes are on/off: 0 centres pin 2 at 75, and every value from 1 up gives the same 60 or
// 90. The drive modes are graded: 95 gives 62 - 2 = 60 in mode 1 and 88 + 2 = 90 in mode 2.
// Negative values match no band and change nothing.
constexpr mode_drive_model k_car0104 = {104, {{
  {1, -1, 21, {span(0, 39, 75), span(40, 50, 65), span(51, 69, 63), falling(70, 62)}, -1},
  {2, -1, 21, {span(0, 39, 75), span(40, 50, 85), span(51, 69, 87), rising(70, 88)}, -1},
  {3, -1, 2, {span(0, 0, 75), from(1, 60)}, -1},
  {4, -1, 2, {span(0, 0, 75), from(1, 90)}, -1},
}}};
// clang-format on

// The 0103 excavator's drive: the flag its turn rules read and set.
// `mutex` guards it (MQTT handlers, the safety stop).
struct car0103_model {
  std::mutex mutex;
  // 0 after a mode 1 command and at start, 1 after a mode 2 command. It selects which of the
  // paired turn rules applies.
  int modecount_car0103 = 0;
};
car0103_model s_car0103;

// `flag` is read and possibly changed in place. A caller that shares it between threads must hold
// its lock for the whole call, as car0103_change does.
void mode_drive_run(const mode_drive_model& model, int& flag, const devcontrol_valt* command) {
  if (command == nullptr) return;
  for (const mode_rule& rule : model.rules) {
    // Without the test for 0, a command with mode 0 would match the unused slots of a short table.
    if (rule.mode == 0 || rule.mode != command->mode) continue;
    if (rule.flag != -1 && rule.flag != flag) continue;
    if (const auto value = band_value(rule.curve, command->val)) pwmWrite(rule.pin, *value);
    // Set even when the value fell outside every band or was 0, so releasing the drive with mode 2
    // and value 0 still leaves the turn sense reversed until a mode 1 command arrives.
    if (rule.set_flag != -1) flag = rule.set_flag;
    return;
  }
}

}  // namespace

// Each entry point must pair its table with its own state instance; sharing one would let commands
// for one model alter another's remembered directions.
void tank0202_change(const devcontrol_valt* command) {
  diff_drive_run(k_tank0202, tank0202_drive, command);
}
void tank0203_change(const devcontrol_valt* command) {
  diff_drive_run(k_tank0203, tank0203_drive, command);
}
void tank0204_change(const devcontrol_valt* command) {
  diff_drive_run(k_tank0204, tank0204_drive, command);
}
void tank0206_change(const devcontrol_valt* command) {
  diff_drive_run(k_tank0206, tank0206_drive, command);
}
void tank0207_change(const devcontrol_valt* command) {
  diff_drive_run(k_tank0207, tank0207_drive, command);
}
void ship0301_change(const devcontrol_valt* command) {
  diff_drive_run(k_ship0301, ship0301_drive, command);
}

void car0101_control_change(const devcontrol_valt* command) {
  // A throwaway: the 0101 rules all carry -1 for both flag fields, so it is neither tested nor
  // changed, and no lock is needed to protect it.
  int no_flag = 0;
  mode_drive_run(k_car0101, no_flag, command);
}
void car0103_change(const devcontrol_valt* command) {
  // Covers both the flag and the pulse write, so a turn cannot be computed with a flag that
  // another thread is changing.
  std::lock_guard<std::mutex> lock(s_car0103.mutex);
  mode_drive_run(k_car0103, s_car0103.modecount_car0103, command);
}
void car0104_change(const devcontrol_valt* command) {
  int no_flag = 0;
  mode_drive_run(k_car0104, no_flag, command);
}

// 0106: an H-bridge drive motor on soft-PWM pins 7 (forward) and 5
// (backward), a steering H-bridge on 24 (left) and 26 (right) plus the servo
// on pin 2.
void car0106_control_change(const devcontrol_valt* command) {
  if (command == nullptr) return;
  using k = gpio_op_kind;
  const int val = command->val;
  switch (command->mode) {
    case 1:
    case 2: {
      // The dead zone, negative values included. Both directions are stopped, each with its duty
      // zeroed before the pin is set low.
      if (val < 51) {
        gpio_ops_run({{k::soft, 7, 0}, {k::level, 7, 0}, {k::soft, 5, 0}, {k::level, 5, 0}});
        return;
      }
      // Maps 51..199 onto 20..59 and holds 60 from 200 up. Multiplying before dividing keeps the
      // integer precision: 125 gives 74 * 40 / 149 = 19, plus 20 is 39.
      const int duty = val >= 200 ? 60 : (val - 51) * 40 / 149 + 20;
      if (command->mode == 1) {
        gpio_ops_run({{k::level, 7, 1}, {k::soft, 7, duty}, {k::soft, 5, 0}, {k::level, 5, 0}});
      } else {
        gpio_ops_run({{k::soft, 7, 0}, {k::level, 7, 0}, {k::level, 5, 1}, {k::soft, 5, duty}});
      }
      return;
    }
    case 3:
    case 4: {
      // Below 42 the steering motor is off and the servo is centred at 75, the same pulse that
      // both angle formulas give at 42, so the servo does not jump at the threshold.
      if (val < 42) {
        gpio_ops_run({{k::soft, 24, 0},
                      {k::level, 24, 0},
                      {k::soft, 26, 0},
                      {k::level, 26, 0},
                      {k::pwm, 2, 75}});
        return;
      }
      // Limits the servo's travel: together with the lower bound, d stays within 42..62.
      const int d = std::min(val, 62);
      int angle = 0;
      if (command->mode == 3) {
        // The steering motor runs at a fixed duty of 60; the stick value shapes only the servo
        // angle.
        gpio_ops_run({{k::level, 24, 1}, {k::soft, 24, 60}, {k::soft, 26, 0}, {k::level, 26, 0}});
        // Runs from 90 degrees at d = 42 to 130 at d = 62, the mirror image of the other side,
        // which goes from 90 down to 50.
        angle = 2 * d + 6;
      } else {
        gpio_ops_run({{k::soft, 24, 0}, {k::level, 24, 0}, {k::level, 26, 1}, {k::soft, 26, 60}});
        angle = 90 - (d - 42) * 2;
      }
      // The angle becomes a pulse width in ms (90 degrees is 1.5), then a share of a 20 ms period
      // in thousandths. 90 gives 75, 130 gives 97 and 50 gives 52, with the fraction cut off by
      // the cast below.
      const float pulse = (static_cast<float>(angle) / 90.0F + 0.5F) / 20.0F * 1000.0F;
      pwmWrite(2, static_cast<int>(pulse));
      return;
    }
    default: return;
  }
}

// Clears only the remembered state and writes no output, so the pins keep their last values until
// another write.
void diff_drive_reset() {
  for (locked_drive* d : {&tank0202_drive, &tank0203_drive, &tank0204_drive, &tank0206_drive,
                          &tank0207_drive, &ship0301_drive}) {
    // Scoped to one pass of the loop, so no two of these locks are held together and no lock order
    // has to be kept.
    std::lock_guard<std::mutex> lock(d->mu);
    d->state = drive_state{};
  }
  std::lock_guard<std::mutex> lock(s_car0103.mutex);
  s_car0103.modecount_car0103 = 0;
}
