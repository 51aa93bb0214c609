// Control authorization: token verification of motion commands.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "control/verify_ticks.h"

struct cJSON;

// Verification switched on (only message 2013 changes it).
extern std::atomic<bool> VERIFIED_MODE;
// 0: commands allowed, 1: refused. Set by receive_jwt and the 2006 answer.
extern std::atomic<int> g_verify_index;

// Examines the token of a motion command while verification is on and sets
// g_verify_index. 0 token examined, 1 token fields missing or empty.
// MQTT network threads and the IPC thread.
int receive_jwt(const cJSON* body);

// Sends confirmation request 3006 for `token` with a new request id. 0.
int send_jwtser(const std::string& token);

// A new 10-character request id.
std::string generate_random_id();

// Message 2006, the back end's answer to a confirmation request.
// 0 accepted or retry scheduled, 1 fields missing, 2 refused.
int message2006_verify(const cJSON* body);

// Message 2013, the encrypted verification switch. 0 applied, -1 rejected.
int message2013_recverigy_open(const cJSON* body);

// Query 3013 for the verification switch. 0 sent, -1 not.
int message_sendopen_verify();

// Starts the 3013 query: 0 first query sent, -1 not. Heartbeat thread.
int verify_open_index_init();

// Repeats the 3013 query until answered or given up. Heartbeat thread,
// every 100 ms.
void verify_open_query_poll();
// True while verify_open_query_poll may still send the query again (sent,
// unanswered, not given up). Any thread.
bool verify_open_query_pending();

// Message 2016: forces re-confirmation of the token in use and replies 3021.
// Returns the number of clients that took the reply.
int mqtt_verify_data_clear(const cJSON* body);
// Reply 3021 with "verify_clear_status" = `status`.
int mqtt_verify_clear_send(const char* status);
