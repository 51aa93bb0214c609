// The message envelope and dispatch of incoming commands.
#pragma once

#include <atomic>
#include <string>

#include "platform/json.h"
#include "runtime/outbox.h"

struct mosquitto;
struct mosquitto_message;

// Routes one envelope {"head":{"message_type":n},"body":{...}} to its
// registered handler after resetting the control watchdog (a gated command
// the verification gate refuses does not reset it). 0 handled or ignored, 1 body
// missing or not an object (or a rejected 2013), 3 head or type missing.
// Handlers run on the calling thread: MQTT network threads and the IPC
// thread, possibly at the same time.
int device_message_receive(const cJSON* root);

// Message callback of every broker client; `slot` is the client's slot.
void on_message(mosquitto* client, void* slot, const mosquitto_message* message);

// Registers the dispatcher's own routes (2006, 2011, 2016; 2013 is taken
// before the table) and installs device_message_receive as the entry for
// local programs' envelopes. Start-up.
void messaging_routes_register();

// Type of the message being dispatched last.
extern std::atomic<int> s_message_type;
