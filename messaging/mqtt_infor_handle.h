// The message envelope and dispatch of incoming commands.
#pragma once

#include <atomic>
#include <string>

#include "platform/json.h"

struct mosquitto;
struct mosquitto_message;

// Routes one envelope {"head":{"message_type":n},"body":{...}} to its
// handler after resetting the control watchdog. 0 handled or ignored, 1 body
// missing or not an object (or a rejected 2013), 3 head or type missing.
// Handlers run on the calling thread: MQTT network threads and the IPC
// thread, possibly at the same time.
int device_message_receive(const cJSON* root);

// Message callback of every broker client; `slot` is the client's slot.
void on_message(mosquitto* client, void* slot, const mosquitto_message* message);

// The text of a reply envelope: {"body":<body>,"head":{"message_type":n}},
// unformatted. Empty if it cannot be built. Any thread.
std::string mqtt_envelope_print(cjson_ptr body, int message_type);

// Type of the message being dispatched last.
extern std::atomic<int> s_message_type;
