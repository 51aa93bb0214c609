/*
 * Judges the tokens that arrive with messages and asks the backend over MQTT to confirm them.
 * receive_jwt checks a token's expiry and sends a 3006 request when the token is new, or when a
 * retry or reconfirmation is due; message2006_verify matches the answer by its only_id. Both leave
 * the verdict in g_verify_index, 0 for accepted and 1 for refused. Separately, a 3013 query, sent
 * up to three times, asks whether checking is on, and the encrypted 2013 answer sets
 * VERIFIED_MODE. g_verify_mutex is taken while s_token_mutex is held, so code needing both must
 * keep that order.
 */
#include "messaging/mqtt_verify.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "control/verify_ticks.h"
#include "identity/device_identity.h"
#include "messaging/mqtt_aes.h"
#include "messaging/mqtt_infor_handle.h"
#include "messaging/mqtt_init.h"
#include "messaging/testing.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "runtime/mylog.h"

std::atomic<bool> VERIFIED_MODE{false};
std::atomic<int> g_verify_index{0};

namespace {

constexpr int kReconfirmTicks = 12000;  // 60 s of 5 ms ticks
// One above kReconfirmTicks because receive_jwt compares with >: a count of 12000 would not yet
// trigger a reconfirmation, 12001 does.
constexpr int kForcedReconfirmValue = 12001;
constexpr int kRefusalLimit = 3;
constexpr int kRetrySpacingS = 1;
constexpr int kOpenQueryAttempts = 3;
// Compared with <= on whole seconds, so a query sent at second 100 is still waiting at 102 and is
// repeated from 103.
constexpr int kOpenQuerySpacingS = 2;

// Wall time, because token expiries are compared with it.
long long now_s() {
  return clock_wall_s();
}

// Token state. One lock keeps a command's token check and a 2006 answer
// from interleaving when they arrive on different broker threads.
std::mutex s_token_mutex;
// While false, an unexpired token no longer sets g_verify_index back to 0; only a confirming 2006
// answer or mqtt_verify_reset makes it true again. Atomic because the malformed-answer path writes
// it without the token lock.
std::atomic<bool> s_service_verify{true};
std::string s_last_seen_token;
// The token a retry sends again, and the one a positive answer confirms.
std::string s_pending_verify_token;
std::string s_secret_key;
// Id of the latest 3006 request. Each send overwrites it, so an answer to an earlier request no
// longer matches.
std::string s_only_id_middle;
int s_verify_retry_count = 0;
// Earliest second for the next retry; 0 means none is scheduled.
long long s_verify_retry_after_time = 0;

// State of the 3013 query (heartbeat thread, and the 2013 handler).
std::mutex s_open_query_mutex;
bool s_verify_open_got_reply = false;
bool s_verify_open_query_gave_up = false;
// Counts successful sends only. 0 means no query is under way, which keeps verify_open_query_poll
// idle.
int s_verify_open_send_count = 0;
long long s_verify_open_last_send_time = 0;

const cJSON* field(const cJSON* obj, const char* name) {
  return cJSON_GetObjectItemCaseSensitive(obj, name);
}

bool is_nonempty_text(const cJSON* item) {
  return cJSON_IsString(item) && item->valuestring != nullptr && item->valuestring[0] != '\0';
}

// The expiry as whole seconds; false when the text is not a plain unsigned
// decimal number.
bool parse_expiry(const char* text, unsigned long long& out) {
  if (text == nullptr || *text == '\0') return false;
  unsigned long long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const unsigned digit = static_cast<unsigned>(*p - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, digit 5 still fits and
    // gives UINT64_MAX, while digit 6 lowers the limit to 1844674407370955160 and is rejected.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

// Consumes `body`. Returns how many clients accepted the message, so 0 covers both an empty
// envelope and no live client.
int publish_to_bare_topic(cjson_ptr body, int type) {
  const std::string text = mqtt_envelope_print(std::move(body), type);
  if (text.empty()) return 0;
  return mqtt_publish_to_all(mqtt_topic_pure_number(), text.c_str(), 0);
}

// Caller holds s_token_mutex.
void send_jwtser_locked(const std::string& token) {
  s_only_id_middle = generate_random_id();
  cjson_ptr body(cJSON_CreateObject());
  cJSON_AddStringToObject(body.get(), "data", token.c_str());
  cJSON_AddStringToObject(body.get(), "only_id", s_only_id_middle.c_str());
  publish_to_bare_topic(std::move(body), 3006);
}

}  // namespace

std::string generate_random_id() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr std::size_t kLength = 10;
  // The id is what binds a 2006 answer to its request, so it must not be
  // guessable.
  std::uint32_t r[kLength] = {};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(r), sizeof r) != 1) {
    std::random_device rd;
    for (auto& v : r) v = rd();
  }
  std::string id;
  // sizeof counts the terminating NUL, so subtracting 1 leaves the 62 usable characters; a value
  // of 63 picks index 1, 'b'.
  for (std::uint32_t v : r) id += kAlphabet[v % (sizeof kAlphabet - 1)];
  return id;
}

// For callers that do not hold s_token_mutex. The mutex is not recursive, so code already holding
// it must call send_jwtser_locked.
int send_jwtser(const std::string& token) {
  std::lock_guard<std::mutex> lock(s_token_mutex);
  send_jwtser_locked(token);
  return 0;
}

// Returns 1 only when a field is missing or empty. An expired token also returns 0, so the verdict
// has to be read from g_verify_index.
int receive_jwt(const cJSON* body) {
  const cJSON* token = field(body, "token");
  const cJSON* token_time = field(body, "token_time");
  if (token == nullptr || token_time == nullptr) {
    my_zlog_warn_input("JWT验证失败: token或token_time字段缺失");
    g_verify_index = 1;
    return 1;
  }
  if (!is_nonempty_text(token) || !is_nonempty_text(token_time)) {
    my_zlog_error("JWT验证失败: token或token_time为空");
    g_verify_index = 1;
    return 1;
  }
  const std::string tok = token->valuestring;
  const long long now = now_s();

  std::lock_guard<std::mutex> lock(s_token_mutex);
  // Retries have no timer: the next message carrying a token triggers them. A refusal at second
  // 100 allows a retry from 101, and clearing the time first limits it to one request per refusal.
  if ((s_verify_retry_count == 1 || s_verify_retry_count == 2) && s_verify_retry_after_time != 0 &&
      now >= s_verify_retry_after_time) {
    s_verify_retry_after_time = 0;
    send_jwtser_locked(s_pending_verify_token);
    my_zlog_info("距上次失败已过%d秒，发起第%d次重试验证", kRetrySpacingS,
                 s_verify_retry_count + 1);
  }

  if (s_last_seen_token.empty() || s_last_seen_token != tok) {
    const bool first = s_last_seen_token.empty();
    s_last_seen_token = tok;
    s_pending_verify_token = tok;
    s_verify_retry_count = 0;
    send_jwtser_locked(tok);
    {
      std::lock_guard<std::mutex> count_lock(g_verify_mutex);
      verify_count_catch_up_locked();
      // A request has just gone out, so the reconfirmation interval starts over.
      g_verify_count = 0;
    }
    my_zlog_info(first ? "首次token，发起验证" : "token变化，发起验证");
  }

  unsigned long long expiry = 0;
  // The sign check must precede the cast, since a negative time would turn into a huge unsigned
  // number. An expiry equal to the current second counts as expired.
  if (parse_expiry(token_time->valuestring, expiry) && now >= 0 &&
      expiry > static_cast<unsigned long long>(now)) {
    if (s_service_verify) g_verify_index = 0;
    bool reconfirm = false;
    {
      std::lock_guard<std::mutex> count_lock(g_verify_mutex);
      verify_count_catch_up_locked();
      if (g_verify_count > kReconfirmTicks) {
        g_verify_count = 0;
        reconfirm = true;
      }
    }
    // Sent after g_verify_mutex is released, so the counter is not locked during a publish.
    if (reconfirm) send_jwtser_locked(tok);
  } else {
    my_zlog_warn_input("JWT验证失败: token已过期");
    g_verify_index = 1;
  }
  return 0;
}

// Returns 0 for a confirmation and also for the first two refusals, 1 for a malformed answer, and
// 2 for a wrong id or the third refusal.
int message2006_verify(const cJSON* body) {
  const cJSON* status = field(body, "status");
  const cJSON* only_id = field(body, "only_id");
  if (!cJSON_IsString(status) || !cJSON_IsString(only_id)) {
    my_zlog_warn_input("验证为空");
    g_verify_index = 1;
    s_service_verify = false;
    return 1;
  }
  std::lock_guard<std::mutex> lock(s_token_mutex);
  // With no request outstanding there is nothing an answer could confirm.
  if (s_only_id_middle.empty() || s_only_id_middle != only_id->valuestring) {
    my_zlog_warn_input("获得验证错误，禁止使用, onlyid=%s status=%s", only_id->valuestring,
                       status->valuestring);
    g_verify_index = 1;
    s_service_verify = false;
    return 2;
  }
  if (std::strcmp(status->valuestring, "1") == 0) {
    my_zlog_info("获得验证正确, onlyid=%s", only_id->valuestring);
    s_service_verify = true;
    g_verify_index = 0;
    s_verify_retry_count = 0;
    s_verify_retry_after_time = 0;
    s_secret_key = s_pending_verify_token;
    return 0;
  }
  ++s_verify_retry_count;
  if (s_verify_retry_count < kRefusalLimit) {
    my_zlog_notice("验证不通过，第%d次，将在下次收到消息且距本次超过%ds后重试",
                   s_verify_retry_count, kRetrySpacingS);
    // g_verify_index is left as it was, so refusals one and two only schedule a retry; the third
    // falls through to the block below.
    s_verify_retry_after_time = now_s() + kRetrySpacingS;
    return 0;
  }
  my_zlog_warn("topic验证超过%d次不通过，禁止使用", kRefusalLimit);
  g_verify_index = 1;
  s_service_verify = false;
  return 2;
}

int message2013_recverigy_open(const cJSON* body) {
  if (body == nullptr) {
    my_zlog_warn_input("2013 body为空");
    return -1;
  }
  // An encrypted body arrives as a JSON string, so an object here is plaintext.
  if (cJSON_IsObject(body)) {
    my_zlog_warn_input("2013 必须加密下发，明文拒绝");
    return -1;
  }
  if (!cJSON_IsString(body) || body->valuestring == nullptr) {
    my_zlog_warn_input("2013 body类型无效");
    return -1;
  }
  std::string plain;
  const std::string key = settings_string("verify", "aes_key");
  if (mqtt_aes_decrypt_body(body->valuestring, key.c_str(), plain) != 0) {
    my_zlog_warn_input("2013 body解密失败");
    return -1;
  }
  const cjson_ptr doc = json_parse(plain);
  if (!doc) {
    my_zlog_warn_input("2013 解密后JSON解析失败");
    return -1;
  }
  const cJSON* vs = field(doc.get(), "verify_status");
  if (!cJSON_IsNumber(vs)) {
    my_zlog_warn_input("2013 解密后缺少verify_status");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(s_open_query_mutex);
    // Any decrypted answer with a numeric status ends the polling, even one rejected below, and a
    // late answer still counts after the query gave up.
    s_verify_open_got_reply = true;
    s_verify_open_query_gave_up = false;
  }
  // Compares the double because valueint would truncate 1.5 to 1 and accept it.
  if (vs->valuedouble == 1.0) {
    VERIFIED_MODE = true;
    my_zlog_info("开启验证成功(加密校验通过), verify_status=1");
    return 0;
  }
  if (vs->valuedouble == 0.0) {
    VERIFIED_MODE = false;
    my_zlog_info("关闭验证成功(加密校验通过), verify_status=0");
    return 0;
  }
  my_zlog_warn_input("2013 verify_status无效: %d", vs->valueint);
  return -1;
}

int message_sendopen_verify() {
  cjson_ptr body(cJSON_CreateObject());
  if (!body) return -1;
  cJSON_AddNumberToObject(body.get(), "verify_status", 0);
  return publish_to_bare_topic(std::move(body), 3013) > 0 ? 0 : -1;
}

// Holds the lock across the publish, so a 2013 answer on another thread is recorded only after
// this send is. On failure the count stays 0 and polling does not start.
int verify_open_index_init() {
  std::lock_guard<std::mutex> lock(s_open_query_mutex);
  s_verify_open_got_reply = false;
  s_verify_open_query_gave_up = false;
  s_verify_open_send_count = 0;
  s_verify_open_last_send_time = 0;
  if (message_sendopen_verify() != 0) return -1;
  s_verify_open_send_count = 1;
  s_verify_open_last_send_time = now_s();
  my_zlog_info("发送验证开关查询(3013), 第%d/%d次", 1, kOpenQueryAttempts);
  return 0;
}

void verify_open_query_poll() {
  std::lock_guard<std::mutex> lock(s_open_query_mutex);
  if (s_verify_open_got_reply || s_verify_open_query_gave_up || s_verify_open_send_count == 0) {
    return;
  }
  const long long now = now_s();
  if (now - s_verify_open_last_send_time <= kOpenQuerySpacingS) return;
  // The last send gets its full wait too: with sends at seconds 0, 3 and 6, the query gives up at
  // 9 at the earliest.
  if (s_verify_open_send_count >= kOpenQueryAttempts) {
    my_zlog_warn("验证开关查询(3013)已发送%d次仍未收到后端2013回复，停止重试", kOpenQueryAttempts);
    s_verify_open_query_gave_up = true;
    return;
  }
  // A failed send changes neither count nor time, so the next poll tries again without waiting.
  if (message_sendopen_verify() == 0) {
    ++s_verify_open_send_count;
    s_verify_open_last_send_time = now;
    my_zlog_info("发送验证开关查询(3013), 第%d/%d次", s_verify_open_send_count, kOpenQueryAttempts);
  }
}

bool verify_open_query_pending() {
  std::lock_guard<std::mutex> lock(s_open_query_mutex);
  return !s_verify_open_got_reply && !s_verify_open_query_gave_up && s_verify_open_send_count != 0;
}

int mqtt_verify_clear_send(const char* status) {
  cjson_ptr body(cJSON_CreateObject());
  if (!body) return 0;
  cJSON_AddStringToObject(body.get(), "verify_clear_item", "clear");
  cJSON_AddStringToObject(body.get(), "verify_clear_status", status);
  return publish_to_bare_topic(std::move(body), 3021);
}

// Answers with status "1" when accepted, "0" for any other text and "2" when the item is missing
// or not a string.
int mqtt_verify_data_clear(const cJSON* body) {
  const cJSON* item = field(body, "verify_clear_item");
  if (!cJSON_IsString(item) || item->valuestring == nullptr) {
    my_zlog_warn_input("verify_clear_item 字段不存在或不是字符串类型");
    return mqtt_verify_clear_send("2");
  }
  if (std::strcmp(item->valuestring, "clear") != 0) return mqtt_verify_clear_send("0");
  {
    std::lock_guard<std::mutex> lock(g_verify_mutex);
    verify_count_catch_up_locked();
    // Clears no token state; it makes the next unexpired token send a fresh 3006 request.
    g_verify_count = kForcedReconfirmValue;
  }
  return mqtt_verify_clear_send("1");
}

// Takes the three locks one after another, never nested.
void mqtt_verify_reset() {
  VERIFIED_MODE = false;
  g_verify_index = 0;
  s_service_verify = true;
  {
    std::lock_guard<std::mutex> lock(s_token_mutex);
    s_last_seen_token.clear();
    s_pending_verify_token.clear();
    s_secret_key.clear();
    s_only_id_middle.clear();
    s_verify_retry_count = 0;
    s_verify_retry_after_time = 0;
  }
  {
    std::lock_guard<std::mutex> lock(s_open_query_mutex);
    s_verify_open_got_reply = false;
    s_verify_open_query_gave_up = false;
    s_verify_open_send_count = 0;
    s_verify_open_last_send_time = 0;
  }
  std::lock_guard<std::mutex> lock(g_verify_mutex);
  verify_count_catch_up_locked();
  // Halfway to kReconfirmTicks, so 6001 more ticks are needed before a reconfirmation.
  g_verify_count = 6000;
}
