#include "control/blind_crawl.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "control/testing.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "runtime/video_link.h"

namespace {

// Per model family. Drive values are the bottom of each model's lowest
// moving band (a pulse a few steps off neutral, a duty a fraction of full):
// the vehicle still answers the stick, at walking pace. The speed-slider
// values of 0102 and 0107 (message 6) are likewise the lowest that still move
// them: 0102 a speed of 15 (925 of 1000..200 forward), 0107 a speed of 66 of
// 100 forward (1578 us; its slider moves it from 53) and 53 of 80 backward.
// Models whose drive is only on or off (0105, 0302) and heads and arms that
// slew (04xx, 0502) get no motion: a crawl does not exist for them, and a
// head that keeps slewing moves the picture the driver does not get.
constexpr std::array<crawl_rule, 21> k_crawl_rules = {{
    // Cars with a steering servo: the drive value is capped, steering is not
    // (turning at a crawl is harmless, and needed to get out of the way).
    {101, 50, -1, -1, {-1, -1}},       // band 50-60: 70/78, where full is 55/95
    {102, 55, -1, -1, {-1, -1}, 55},   // duty band 50-60 (450 forward, 300 back)
    {103, 50, 50, -1, {-1, -1}},       // excavator: drive and slew on the same 50-60 band
    {104, 40, -1, -1, {-1, -1}},       // band 40-50: 65/85
    {105, 0, -1, -1, {-1, -1}},        // serial chassis: on or off only
    {106, 60, -1, -1, {-1, -1}},       // duty 22 of 20..60
    {107, 60, -1, -1, {-1, -1}, 150},  // ESC 1566 us of 1560..1700
    // Tracked vehicles and the two-motor boat: both tracks are drive; a
    // tank's turret (pins 5 and 7) does not turn.
    {202, 45, 35, 0, {5, 7}},  // bands 40-50 / turn 30-40 with grade 0
    {203, 45, 35, 0, {5, 7}},
    {204, 45, 35, 0, {5, 7}},
    {206, 50, 50, 0, {5, 7}},
    {207, 50, 50, 0, {5, 7}},
    {301, 50, 35, 2, {-1, -1}},    // grade 10: turn 40-50 band
    {302, 0, 0, -1, {-1, -1}, 0},  // fixed duties only
    // Pan-tilt and turret heads: no slewing.
    {401, 0, 0, -1, {-1, -1}},
    {404, 0, 0, -1, {-1, -1}},
    {405, 0, 0, -1, {-1, -1}},
    {406, 0, 0, -1, {-1, -1}},
    // The arm's chassis: no motion (its joints are not drive commands).
    {502, 0, 0, -1, {-1, -1}},
    // The dog and the tag have no drive commands; listed so that every model
    // is decided.
    {501, 0, 0, -1, {-1, -1}},
    {403, 0, 0, -1, {-1, -1}},
}};

// Whether a cap is on; `mu` guards it (MQTT handlers of messages 3 and 4).
struct blind_crawl_state {
  std::mutex mu;
  bool capping = false;
};
blind_crawl_state s_blind;

}  // namespace

const crawl_rule* crawl_rule_find(int type) {
  for (const crawl_rule& r : k_crawl_rules) {
    if (r.id == type) return &r;
  }
  return nullptr;
}

devcontrol_valt crawl_cap(const crawl_rule& rule, devcontrol_valt command, bool slider) {
  const int drive_max = slider ? rule.slider_max : rule.drive_max;
  switch (command.mode) {
    case 1:
    case 2:
      if (drive_max >= 0) command.val = std::min(command.val, drive_max);
      break;
    case 3:
    case 4:
      if (rule.turn_max >= 0) command.val = std::min(command.val, rule.turn_max);
      break;
    default: break;
  }
  if (rule.grade_index >= 0) command.type = rule.grade_index;
  return command;
}

bool blind_crawl_active() {
  if (!settings_bool("control", "blind_crawl")) return false;
  return video_link_read().state == video_link_state::blind;
}

namespace {

// Whether the cap applies to the command at hand; logs when a cap begins
// (with its reason) and ends.
bool crawl_now() {
  const bool on = settings_bool("control", "blind_crawl");
  const video_link_status link = video_link_read();
  const bool blind = on && link.state == video_link_state::blind;
  bool began = false, ended = false;
  {
    std::lock_guard<std::mutex> guard(s_blind.mu);
    began = blind && !s_blind.capping;
    ended = !blind && s_blind.capping;
    s_blind.capping = blind;
  }
  video_link_crawl_set(blind);
  if (began) {
    my_zlog_warn("drive capped to a crawl: %s (%lld ms without new video at the phone)",
                 link.reason.c_str(), static_cast<long long>(link.stale_ms));
  }
  if (ended) my_zlog_info("drive cap lifted: the phone gets video again");
  return blind;
}

}  // namespace

void blind_crawl_apply(int type, devcontrol_valt& command) {
  if (!crawl_now()) return;
  if (const crawl_rule* rule = crawl_rule_find(type)) command = crawl_cap(*rule, command);
}

void blind_crawl_apply_slider(int type, devcontrol_valt& command) {
  if (!crawl_now()) return;
  if (const crawl_rule* rule = crawl_rule_find(type)) command = crawl_cap(*rule, command, true);
}

void blind_crawl_apply_pin(int type, int pin, int& val) {
  const crawl_rule* rule = crawl_rule_find(type);
  if (rule == nullptr || val <= 0 || (pin != rule->slew_pins[0] && pin != rule->slew_pins[1])) {
    return;
  }
  if (crawl_now()) val = 0;
}

void blind_crawl_reset() {
  std::lock_guard<std::mutex> guard(s_blind.mu);
  s_blind.capping = false;
  video_link_crawl_set(false);
}
