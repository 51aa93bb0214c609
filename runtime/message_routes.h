// The dispatcher's table of message routes. Each subsystem registers the
// message types it serves at start (rcagent_routes_register lists them
// all); the dispatcher looks types up here and includes no subsystem.
#pragma once

#include <optional>

struct cJSON;

// Handles the body of one message. Runs on the dispatching thread: the MQTT
// network threads and the IPC thread, possibly at the same time.
using message_handler = void (*)(const cJSON* body);

struct message_route {
  int type = 0;
  // Motion and camera commands: the verification gate decides whether the
  // handler runs.
  bool gated = false;
  message_handler handler = nullptr;
  // Optional: checked before the gate; a body it refuses goes no further.
  bool (*precheck)(const cJSON* body) = nullptr;
  // Optional: runs after the gate whether or not the gate let the handler
  // run.
  message_handler after_gate = nullptr;
};

// Adds `route`. 0 added (or the same route again), -1 when the handler is
// null or the type already has another route. Start-up, before commands
// flow (tests: any thread).
int message_route_register(const message_route& route);

// The route of `type`, if any. Any thread.
std::optional<message_route> message_route_find(int type);

// Whether the verification gate was on for the gated command whose handler
// runs on this thread: the dispatcher notes it just before it calls a gated
// handler. Handler thread.
bool message_gate_verified();
void message_gate_note(bool verified);

// Where local programs' envelopes go (the dispatcher installs its entry at
// start). message_dispatch returns the entry's result, or -1 when none is
// installed. Any thread.
using message_dispatcher = int (*)(const cJSON* root);
void message_dispatcher_install(message_dispatcher dispatcher);
int message_dispatch(const cJSON* root);
