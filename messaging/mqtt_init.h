// The MQTT client set: one client per configured broker.
#pragma once

// Publishes `payload` on `topic` through every live client (QoS `qos`, not
// retained). Returns the number of clients that accepted it; 0 when topic or
// payload is null. Any thread.
int mqtt_publish_to_all(const char* topic, const char* payload, int qos);

// Worker thread bodies started by the start-up table.
void* thread_mqtt_beat(void* arg);
void* thread_mqtt_reconnect(void* arg);
