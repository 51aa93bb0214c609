// The drive state of the two-channel models and the rule that updates it.
#pragma once

#include "control/devcontrol_common.h"

// Drive and turn direction with their last non-zero values. Lives for the
// whole run; the safety stop leaves it alone, so the next command combines
// with the directions that were last set.
struct drive_state {
  int front_t = 0;       // 0 none, 1 forward, 2 backward
  int front_val = 0;     // last non-zero drive value (v)
  int steering_t = 0;    // 0 none, 1 left, 2 right
  int steering_val = 0;  // last non-zero turn value (s)
};

// Modes 1/2 set or release the drive direction, 3/4 the turn direction;
// any other mode changes nothing.
void drive_state_update(drive_state& state, const devcontrol_valt& command);

// 0 idle, 1 forward, 2 backward, 3 left only, 4 right only, 5 forward + left,
// 6 forward + right, 7 backward + left, 8 backward + right.
int drive_state_index(const drive_state& state);

inline constexpr int kDriveStates = 9;
