// The peer session's entry points, recording what they are handed until the
// media library underneath is wired in.
#include "streaming/rtc_client.h"

#include <mutex>

#include "platform/clock.h"

struct RtcClient {
  bool peer = false;
};

namespace {

std::mutex s_mu;
std::vector<RtcHandover> s_handovers;
RtcPlaceholderBehaviour s_behaviour;

void record(const char* call, std::string arg) {
  std::lock_guard<std::mutex> guard(s_mu);
  s_handovers.push_back({call, std::move(arg), clock_mono_ms()});
}

}  // namespace

int rtc_client_start(WebrtcPushApp* app) {
  if (app == nullptr) return -1;
  record("start", "");
  std::lock_guard<std::mutex> guard(s_mu);
  if (s_behaviour.start_result != 0) return -1;
  app->client = new RtcClient();
  return 0;
}

int rtc_client_handle_offer(WebrtcPushApp* app, const char* sdp) {
  if (app == nullptr || app->client == nullptr || sdp == nullptr) return -1;
  record("offer", sdp);
  std::lock_guard<std::mutex> guard(s_mu);
  if (s_behaviour.offer_result != 0) return -1;
  app->client->peer = true;
  return 0;
}

void rtc_client_handle_remote_ice(WebrtcPushApp* app, JsonObject* candidate) {
  if (app == nullptr || app->client == nullptr || candidate == nullptr) return;
  JsonNode* node = json_node_alloc();
  json_node_init_object(node, candidate);
  gchar* text = json_to_string(node, FALSE);
  json_node_unref(node);
  record("ice", text);
  g_free(text);
}

void rtc_client_reset(WebrtcPushApp* app) {
  if (app == nullptr || app->client == nullptr) return;
  record("reset", "");
  std::lock_guard<std::mutex> guard(s_mu);
  app->client->peer = false;
}

int rtc_client_is_active(WebrtcPushApp* app) {
  if (app == nullptr || app->client == nullptr) return 0;
  std::lock_guard<std::mutex> guard(s_mu);
  return app->client->peer ? 1 : 0;
}

int rtc_client_media_open(WebrtcPushApp* app) {
  if (app == nullptr || app->client == nullptr) return 0;
  std::lock_guard<std::mutex> guard(s_mu);
  return app->client->peer && s_behaviour.media_open ? 1 : 0;
}

void rtc_client_stop(WebrtcPushApp* app) {
  if (app == nullptr || app->client == nullptr) return;
  record("stop", "");
  std::lock_guard<std::mutex> guard(s_mu);
  delete app->client;
  app->client = nullptr;
}

std::vector<RtcHandover> rtc_client_handovers() {
  std::lock_guard<std::mutex> guard(s_mu);
  return s_handovers;
}

void rtc_client_handovers_clear() {
  std::lock_guard<std::mutex> guard(s_mu);
  s_handovers.clear();
}

void rtc_client_placeholder_set(const RtcPlaceholderBehaviour& behaviour) {
  std::lock_guard<std::mutex> guard(s_mu);
  s_behaviour = behaviour;
}
