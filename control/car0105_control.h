// Model 105, the ride-on car: its motors belong to a motor controller on a
// serial port that takes three-byte run and stop commands. The controller's
// own traffic is the link's liveness signal: when it goes quiet after a
// drive command, the car is stopped. Half a second without any message from
// the phone stops it too (the safety stop, as on every model).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>

#include "control/devcontrol_common.h"
#include "control/serial_port.h"

// Drive routine (message 3): mode 1 forward / 2 backward run at a value of
// 50 and above, modes 3 left / 4 right at 45 and above; a lower value stops
// that direction pair. MQTT threads, the self-control worker.
void car0105_control_change(const devcontrol_valt* command);

// The link loop of the watchdog thread: opens the port (500 attempts, 10 s
// apart) and then supervises the link for ever. -1 only when the port never
// opened.
int car0105_serial_run();
// The same until `stop` is requested (then 0), waiting between attempts
// with `wait`.
int car0105_serial_run_with(std::stop_token stop, const serial_retry_wait& wait);

// Starts the link loop (car0105_serial_run) on a thread of its own, so the
// watchdog thread keeps its 100 ms safety stop for this model too: phone
// silence stops the car like any other, the link supervision stays on top.
// 0, or -1 when the thread cannot be started. Watchdog thread, once.
int car0105_link_start();

// Opens and sets up the port, then sends the stop commands. 0 or -1.
int car0105_serial_init();

// Sends the four stop commands (stop backward, forward, left, right). Also
// the park routine of the model's stop record. Any thread.
void car0105_serial_stop();

// One turn of the link supervision, given what the turn read (`bytes` < 0
// for a failed read): counts the silence and sends the stop commands when
// they are due. True when it sent them.
bool car0105_serial_turn(std::span<const std::uint8_t> data, long bytes);
