// Device number, model type code, MQTT topics, renaming and the version file.
#pragma once

// Start-up row 4: reads the device number (waits until one is available).
// Returns 0. Main thread.
int device_id_file_init();

// Start-up row 5: decides the model from the type code, sets up its
// hardware and fills the topics. Returns 0. Main thread.
int device_mqtt_topic_init();

// The device number in use (fixed after start-up). Any thread.
const char* device_id_function();

// The four topics: the bare number, "app2dev/<n>", "dev2app/<n>",
// "ser2dev/<n>" (fourteen zeros in place of the number on the fallback
// identity). Fixed after start-up. Any thread.
const char* mqtt_topic_pure_number();
const char* mqtt_topic_app2dev_number();
const char* mqtt_topic_dev2app_number();
const char* mqtt_topic_ser2dev_number();

// The software version text ("unknown" when the version file is missing).
// Any thread.
const char* program_version();

// Message 2002: keeps the current number file as a dated backup, writes the
// new number and reboots. 0 done (or nothing to do), -1 failed.
// MQTT network threads.
int device_changename_back(const char* date_text, const char* new_number);
