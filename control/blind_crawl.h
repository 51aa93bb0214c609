// Driving blind: while the phone watching the native push has had no new
// video for a second, its drive commands are capped to a crawl, so a vehicle
// whose driver sees a frozen picture cannot go on at speed. The cap is data
// per model (the lowest value of the model's drive curves that still moves
// it); it lifts at the first command after the picture moves again. The
// safety stop on silence is not touched.
#pragma once

#include "control/devcontrol_common.h"

// What a drive command may do under the cap.
struct crawl_rule {
  int id;            // type code
  int drive_max;     // highest value of a drive command (modes 1, 2); 0: no drive
  int turn_max;      // highest value of a turn command (modes 3, 4); -1: not capped
  int grade_index;   // turn grade index used instead of the command's; -1: the command's
  int slew_pins[2];  // pin commands (message 4) that turn a turret, held off; -1: none
  // Highest value of a speed-slider command (message 6, modes 1, 2); -1: the
  // model takes none.
  int slider_max = -1;
};

// The model's rule; null for a model that has no drive commands.
const crawl_rule* crawl_rule_find(int type);

// `command` (a drive command, or with `slider` a speed-slider command) as
// `rule` lets it through. Pure.
devcontrol_valt crawl_cap(const crawl_rule& rule, devcontrol_valt command, bool slider = false);

// True while the cap applies: the setting is on and the phone being
// streamed to gets no video. Any thread.
bool blind_crawl_active();

// Caps the phone's drive command for model `type` while the cap applies;
// logs when a cap begins (with its reason) and ends. MQTT and IPC threads.
void blind_crawl_apply(int type, devcontrol_valt& command);
// The same for a speed-slider command (message 6).
void blind_crawl_apply_slider(int type, devcontrol_valt& command);

// A pin command (message 4) while the cap applies: a turret's turning pin
// is switched off instead of on. MQTT and IPC threads.
void blind_crawl_apply_pin(int type, int pin, int& val);
