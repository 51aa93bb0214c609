// Entry points of messaging/ that only tests (and the fuzz targets and benchmarks)
// call: resets, drains, test settings and views of state. The agent itself
// never calls them; they live in the product sources only because they
// reach file-static state.
#pragma once

// mqtt_init.h
// Tests: drops every client and forgets the reported state.
void mqtt_destroy_all_clients();
// Tests: the delays before a refused broker is dialled again (normally the
// reconnect_delay setting growing to reconnect_delay_max, as for a lost
// connection; an unreachable broker is dialled every first delay). 0: the
// settings.
void mqtt_set_refusal_redial_ms(int first_ms, int max_ms);

// mqtt_verify.h
// Tests: forgets all verification state (switch off, no tokens, no query).
void mqtt_verify_reset();
