// The drive volume poller. One synchronous HTTPS request per poll on a
// thread of its own; the answer is read by a pure function so that every
// kind of answer can be tested (and fuzzed) without a service.
#include "streaming/volume_control.h"

#include <libsoup/soup.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/gobject_ptr.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "streaming/audio_sink.h"
#include "streaming/tls_session.h"

struct VolumeControl {
  std::string vehicle_id;
  std::string url;
  AudioSink* sink = nullptr;
  g_object_ptr<SoupSession> session;
  // Cancelled by stop, so a request in flight does not hold the run's end.
  g_object_ptr<GCancellable> cancel;
  std::thread thread;
  std::atomic<int> stop{0};
  double last_volume = kVolumeInitial;
  std::chrono::milliseconds step = kVolumeStep;
  // Wakes the wait between polls at once when stop is set.
  std::mutex wait_mutex;
  std::condition_variable wait_cond;
};

namespace {

std::atomic<std::int64_t> s_step_ms_for_tests{0};

// Parses `text` as JSON; on failure null, and `error` says where it stopped.
cjson_ptr parse_json(std::string_view text, std::string* error) {
  const char* end = nullptr;
  cjson_ptr root(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0));
  if (!root) {
    *error = end != nullptr && end >= text.data()
                 ? "invalid JSON at byte " + std::to_string(end - text.data())
                 : "unknown";
  }
  return root;
}

const cJSON* object_member(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsObject(item) ? item : nullptr;
}

// The first "businessJson" member present, in the service's order of
// placements; null when there is none.
const cJSON* find_business_json(const cJSON* root) {
  if (!cJSON_IsObject(root)) return nullptr;
  if (const cJSON* b = cJSON_GetObjectItemCaseSensitive(root, "businessJson")) return b;
  if (const cJSON* data = object_member(root, "data")) {
    if (const cJSON* b = cJSON_GetObjectItemCaseSensitive(data, "businessJson")) return b;
    for (const char* inner : {"data", "result"}) {
      if (const cJSON* container = object_member(data, inner)) {
        if (const cJSON* b = cJSON_GetObjectItemCaseSensitive(container, "businessJson")) return b;
      }
    }
  }
  if (const cJSON* result = object_member(root, "result")) {
    return cJSON_GetObjectItemCaseSensitive(result, "businessJson");
  }
  return nullptr;
}

// GLib registers types on first use, and two threads doing that at once can
// deadlock (one initialises a class that needs a type the other is
// registering, while the other waits for the class lock to add that type's
// interfaces). The push run's signaling connects on the caller's thread while
// the first poll runs on ours: the types of a request are registered here,
// before the poll thread exists.
void register_request_types() {
  g_type_ensure(G_TYPE_TASK);
  g_type_ensure(G_TYPE_CANCELLABLE);
  g_type_ensure(G_TYPE_SOCKET);
  g_type_ensure(G_TYPE_SOCKET_CLIENT);
  g_type_ensure(G_TYPE_SOCKET_CONNECTION);
  g_type_ensure(G_TYPE_TCP_CONNECTION);
  g_type_ensure(G_TYPE_INET_ADDRESS);
  g_type_ensure(G_TYPE_INET_SOCKET_ADDRESS);
  g_type_ensure(G_TYPE_NETWORK_ADDRESS);
  g_type_ensure(G_TYPE_NETWORK_SERVICE);
  g_type_ensure(G_TYPE_PROXY_ADDRESS);
  g_type_ensure(G_TYPE_MEMORY_INPUT_STREAM);
  g_type_ensure(G_TYPE_MEMORY_OUTPUT_STREAM);
  g_type_ensure(SOUP_TYPE_MESSAGE);
  g_type_ensure(SOUP_TYPE_SESSION);
  const g_object_ptr<GResolver> resolver(g_resolver_get_default());
}

g_object_ptr<SoupSession> make_session() {
  // Certificate errors are fatal: only what the database vouches for (the
  // system's, unless a CA file is set) is accepted.
  g_object_ptr<SoupSession> session(soup_session_new_with_options(
      "timeout", kVolumeHttpTimeoutS, "idle-timeout", kVolumeHttpTimeoutS, nullptr));
  if (!tls_session_trust_ca_file(session.get(), "volume_control", "unknown")) return nullptr;
  return session;
}

std::string status_url(const std::string& host, const std::string& vehicle_id) {
  // The id is one path segment whatever it holds.
  const g_char_ptr segment(g_uri_escape_string(vehicle_id.c_str(), nullptr, FALSE));
  return "https://" + host + "/api/drive/use/status/" + segment.get();
}

void apply_answer(VolumeControl* vc, const std::string& body) {
  const VolumeAnswer answer = volume_answer_read(body);
  switch (answer.kind) {
    case VolumeAnswer::Kind::empty_body:
      my_zlog_warn("volume_control: empty response body for %s", vc->url.c_str());
      return;
    case VolumeAnswer::Kind::outer_parse_failed:
      my_zlog_warn("volume_control: parse outer JSON failed: %s", answer.parse_error.c_str());
      return;
    case VolumeAnswer::Kind::business_parse_failed:
      my_zlog_warn("volume_control: parse businessJson failed: %s", answer.parse_error.c_str());
      return;
    case VolumeAnswer::Kind::not_found:
      my_zlog_warn("volume_control: volume not found in response");
      return;
    case VolumeAnswer::Kind::volume: break;
  }
  if (std::fabs(answer.volume - vc->last_volume) > kVolumeChangeMin) {
    audio_sink_set_volume(vc->sink, answer.volume);
    vc->last_volume = answer.volume;
    my_zlog_info("volume_control: volume set to %.3f", answer.volume);
  }
}

void poll_once(VolumeControl* vc) {
  const g_object_ptr<SoupMessage> msg(soup_message_new("GET", vc->url.c_str()));
  if (msg == nullptr) {
    my_zlog_warn("volume_control: failed to create request for %s", vc->url.c_str());
    return;
  }
  g_error_ptr error;
  const g_bytes_ptr bytes(
      soup_session_send_and_read(vc->session.get(), msg.get(), vc->cancel.get(), out_arg(error)));
  if (bytes == nullptr) {
    // No answer at all (refused, certificate not trusted, timed out): there
    // is no status to report, so the transport's own reason is logged.
    if (vc->stop.load() == 0) {
      my_zlog_warn("volume_control: request failed for %s: %s", vc->url.c_str(),
                   error != nullptr ? error->message : "unknown");
    }
    return;
  }
  const guint status = soup_message_get_status(msg.get());
  if (status != SOUP_STATUS_OK) {
    my_zlog_warn("volume_control: HTTP %u for %s", status, vc->url.c_str());
  } else {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    apply_answer(vc, std::string(data != nullptr ? data : "", data != nullptr ? size : 0));
  }
}

void poll_thread_main(VolumeControl* vc) {
  pthread_setname_np(pthread_self(), "volume-control");
  while (vc->stop.load() == 0) {
    poll_once(vc);
    for (int i = 0; i < kVolumeWaitSteps; ++i) {
      std::unique_lock<std::mutex> lock(vc->wait_mutex);
      if (vc->stop.load() != 0) break;
      vc->wait_cond.wait_for(lock, vc->step, [vc] { return vc->stop.load() != 0; });
    }
  }
}

}  // namespace

VolumeAnswer volume_answer_read(std::string_view body) {
  VolumeAnswer out;
  if (body.empty()) {
    out.kind = VolumeAnswer::Kind::empty_body;
    return out;
  }
  cjson_ptr root = parse_json(body, &out.parse_error);
  if (!root) {
    out.kind = VolumeAnswer::Kind::outer_parse_failed;
    return out;
  }
  const cJSON* business = find_business_json(root.get());
  if (!cJSON_IsString(business) || business->valuestring == nullptr ||
      business->valuestring[0] == '\0') {
    out.kind = VolumeAnswer::Kind::not_found;
    return out;
  }
  cjson_ptr inner = parse_json(business->valuestring, &out.parse_error);
  if (!inner) {
    out.kind = VolumeAnswer::Kind::business_parse_failed;
    return out;
  }
  out.parse_error.clear();
  // Only a number counts: a string or a flag is no volume (read as a
  // number it would silence the speaker).
  const cJSON* volume = cJSON_IsObject(inner.get())
                            ? cJSON_GetObjectItemCaseSensitive(inner.get(), "volume")
                            : nullptr;
  if (!cJSON_IsNumber(volume) || volume->valuedouble < 0) {
    out.kind = VolumeAnswer::Kind::not_found;
    return out;
  }
  out.kind = VolumeAnswer::Kind::volume;
  out.volume = volume->valuedouble;
  return out;
}

VolumeControl* volume_control_start(const char* vehicle_id, AudioSink* sink) {
  if (vehicle_id == nullptr || vehicle_id[0] == '\0' || sink == nullptr) {
    my_zlog_error("volume_control: invalid args");
    return nullptr;
  }
  const std::string host = settings_string("streaming", "api_host");
  if (host.empty()) {
    my_zlog_warn("volume_control: no API host set, volume not polled");
    return nullptr;
  }
  g_object_ptr<SoupSession> session = make_session();
  if (session == nullptr) return nullptr;
  auto vc = std::make_unique<VolumeControl>();
  vc->vehicle_id = vehicle_id;
  vc->url = status_url(host, vc->vehicle_id);
  vc->sink = sink;
  vc->session = std::move(session);
  vc->cancel.reset(g_cancellable_new());
  if (const std::int64_t ms = s_step_ms_for_tests.load(); ms > 0) {
    vc->step = std::chrono::milliseconds(ms);
  }
  vc->last_volume = kVolumeInitial;
  audio_sink_set_volume(sink, kVolumeInitial);
  register_request_types();
  vc->thread = std::thread(poll_thread_main, vc.get());
  my_zlog_info("volume_control: started vehicle_id=%s interval=%ds", vc->vehicle_id.c_str(),
               kVolumePollIntervalS);
  return vc.release();
}

void volume_control_stop(VolumeControl* vc) {
  if (vc == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(vc->wait_mutex);
    vc->stop.store(1);
  }
  vc->wait_cond.notify_all();
  g_cancellable_cancel(vc->cancel.get());
  if (vc->thread.joinable()) vc->thread.join();
  vc->cancel.reset();
  vc->session.reset();
  delete vc;
}

void volume_control_set_step_for_tests(std::chrono::milliseconds step) {
  s_step_ms_for_tests.store(step.count());
}
