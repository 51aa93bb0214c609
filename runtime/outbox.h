// The outbox: the one way replies and telemetry leave the agent. The MQTT
// layer installs its publisher at start; subsystems below the dispatcher
// publish through here and never talk to the broker clients themselves.
#pragma once

#include <functional>
#include <string>

#include "platform/json.h"

// Publishes `payload` on `topic` (QoS `qos`, not retained); returns how many
// broker clients took it.
using outbox_publisher = std::function<int(const char* topic, const char* payload, int qos)>;

// Installs the publisher (an empty one removes it) and returns the one it
// replaces. Any thread.
outbox_publisher outbox_install(outbox_publisher publisher);

// Hands `payload` to the installed publisher. Returns the number of clients
// that took it; 0 when nothing is installed or topic or payload is null.
// Any thread.
int outbox_publish_to_all(const char* topic, const char* payload, int qos);

// outbox_publish_to_all for each non-null topic; the sum of the results.
// Any thread.
int outbox_publish_to_topics(const char* topic1, const char* topic2, const char* payload, int qos);

// The text of a reply envelope: {"body":<body>,"head":{"message_type":n}},
// unformatted. Empty if it cannot be built. Any thread.
std::string mqtt_envelope_print(cjson_ptr body, int message_type);
