// What connects the subsystems at start.
#pragma once

// Installs the MQTT layer as the outbox's publisher and registers every
// subsystem's message routes with the dispatcher. Main thread, before the
// start-up table; tests call it to get the agent's routing.
void rcagent_routes_register();
