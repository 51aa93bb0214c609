/*
 * Keeps one process-wide publisher behind a mutex and forwards each message to it outside the
 * lock. The envelope builder uses none of that state; it only turns a JSON body into text.
 */
#include "runtime/outbox.h"

#include <mutex>
#include <utility>

namespace {

std::mutex s_outbox_mutex;
outbox_publisher s_outbox;

}  // namespace

outbox_publisher outbox_install(outbox_publisher publisher) {
  std::lock_guard<std::mutex> lock(s_outbox_mutex);
  // After the swap the by-value parameter holds the previous publisher, so returning it hands that
  // one back.
  std::swap(s_outbox, publisher);
  return publisher;
}

int outbox_publish_to_all(const char* topic, const char* payload, int qos) {
  if (topic == nullptr || payload == nullptr) return 0;
  outbox_publisher publish;
  {
    // A copy, so a slow publish never holds the lock an installer waits for.
    std::lock_guard<std::mutex> lock(s_outbox_mutex);
    publish = s_outbox;
  }
  return publish ? publish(topic, payload, qos) : 0;
}

int outbox_publish_to_topics(const char* topic1, const char* topic2, const char* payload, int qos) {
  int n = 0;
  if (topic1 != nullptr) n += outbox_publish_to_all(topic1, payload, qos);
  if (topic2 != nullptr) n += outbox_publish_to_all(topic2, payload, qos);
  return n;
}

std::string mqtt_envelope_print(cjson_ptr body, int message_type) {
  cjson_ptr root(cJSON_CreateObject());
  cJSON* head = cJSON_CreateObject();
  // On this path `body` and `root` free themselves, but `head` has no owner yet and needs the
  // explicit delete, which accepts null.
  if (!root || !body || head == nullptr) {
    cJSON_Delete(head);
    return {};
  }
  cJSON_AddItemToObject(root.get(), "body", body.release());
  cJSON_AddItemToObject(root.get(), "head", head);
  cJSON_AddNumberToObject(head, "message_type", message_type);
  return json_print(root.get());
}
