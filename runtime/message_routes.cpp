/*
 * Keeps a table of message routes, at most one per type, and a replaceable dispatcher entry. The
 * table stays sorted so that registering and finding can both use binary search, under an
 * exclusive and a shared lock respectively. The dispatcher is a separate atomic, and the gate note
 * is per thread, so neither takes the lock.
 */
#include "runtime/message_routes.h"
#include "runtime/testing.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace {

std::shared_mutex s_routes_mutex;
std::vector<message_route> s_routes;  // sorted by type
std::atomic<message_dispatcher> s_dispatcher{nullptr};
thread_local bool s_gate_verified = false;

bool same_route(const message_route& a, const message_route& b) {
  return a.type == b.type && a.gated == b.gated && a.handler == b.handler &&
         a.precheck == b.precheck && a.after_gate == b.after_gate;
}

}  // namespace

int message_route_register(const message_route& route) {
  if (route.handler == nullptr) return -1;
  std::unique_lock lock(s_routes_mutex);
  const auto at = std::lower_bound(s_routes.begin(), s_routes.end(), route.type,
                                   [](const message_route& r, int t) { return r.type < t; });
  // Registering an identical route again is harmless; a different one for the same type is refused
  // and the first stays.
  if (at != s_routes.end() && at->type == route.type) return same_route(*at, route) ? 0 : -1;
  s_routes.insert(at, route);
  return 0;
}

std::optional<message_route> message_route_find(int type) {
  std::shared_lock lock(s_routes_mutex);
  const auto at = std::lower_bound(s_routes.begin(), s_routes.end(), type,
                                   [](const message_route& r, int t) { return r.type < t; });
  if (at == s_routes.end() || at->type != type) return std::nullopt;
  // A copy, so it stays valid after the lock is released, even if the table changes.
  return *at;
}

bool message_gate_verified() {
  return s_gate_verified;
}

void message_gate_note(bool verified) {
  s_gate_verified = verified;
}

void message_routes_clear() {
  std::unique_lock lock(s_routes_mutex);
  s_routes.clear();
}

void message_dispatcher_install(message_dispatcher dispatcher) {
  s_dispatcher = dispatcher;
}

int message_dispatch(const cJSON* root) {
  // Loaded once, so the null check and the call see the same pointer.
  const message_dispatcher d = s_dispatcher.load();
  return d != nullptr ? d(root) : -1;
}
