// Device number, model type code, MQTT topics, renaming and the version file.
#pragma once

#include <string>

// Start-up row 4: reads the device number (waits until one is available).
// Returns 0. Main thread.
int device_id_file_init();

// Start-up row 5 in two steps, between which the row in main.cpp hands the
// model (device_model_type) to control's hardware set-up: the model decision
// from the type code, then the topics after the configured pause
// ([identity] topic_wait_ms). Both return 0. Main thread.
int device_model_decide();
int device_topics_init();
// Both steps at once, for a device whose hardware is set up elsewhere (or
// not at all).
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

// The software version text: the version file's first line, or the
// version this program was built as when the board has no version file.
// Any thread.
const char* program_version();

// Message 2002: keeps the current number file as a dated backup, writes the
// new number and reboots. 0 done (or nothing to do), -1 failed.
// MQTT network threads.
int device_changename_back(const char* date_text, const char* new_number);

// Registers message 2002 (rename). Start-up.
void identity_routes_register();

// Board paths of the identity files (under the path root at run time).
inline constexpr const char* kDeviceIdFile = "/home/orangepi/car/master/Deviceld.txt";
inline constexpr const char* kDeviceBackDir = "/home/orangepi/car/master/deviceback";
inline constexpr const char* kDeviceBackPrefix = "Deviceld.txt.";
inline constexpr const char* kVersionFile = "/home/orangepi/car/master/version.conf";

// The number every topic carries on the fallback identity.
inline constexpr const char* kFallbackDeviceNumber = "00000000000000";

// The longest device number the agent uses: the number file is read up to
// this many characters, and the whole number (not only the fourteen a
// factory number has) names the topics, so every use of the number agrees.
inline constexpr std::size_t kDeviceNumberMax = 29;

// Reads the device number: the number file, or the newest backup when the
// file is missing or empty; without any backup it waits (logging once a
// second) until the file holds a line. One trailing newline is removed.
// Main thread (start-up).
std::string device_inspect();

// The model decision for `model_number` (the type-code table's value, -1
// for an unknown code): records the model, or puts the agent on the
// fallback identity. Returns 0. Main thread.
int device_judg(int model_number, const char* type_code);

// The model the device number names (101..502), 0 on the fallback identity
// or before the decision. Any thread after start-up row 5.
int device_model_type();

// True when the fallback identity is in use (unknown type code).
bool device_fallback_identity();

// A number the agent can use as a device number: 1..kDeviceNumberMax
// characters, none of them a control character or an MQTT wildcard ('+',
// '#'), which would make a subscription reach other devices' topics.
bool device_number_usable(const std::string& number);
