#include "identity/device_identity.h"

#include <atomic>
#include <mutex>
#include <set>

#include "identity/device_fileopen.h"
#include "identity/testing.h"
#include "identity/type_code_table.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "rcagent_version.h"
#include "runtime/mylog.h"

namespace {

// Written by start-up rows 4 and 5 on the main thread before any other
// thread runs; read-only afterwards.
std::string s_device_id;
std::string s_pure_topic;
std::string s_app2dev_topic;
std::string s_dev2app_topic;
std::string s_ser2dev_topic;
std::atomic<int> s_device_name_exists{0};
// The model the type code named (101..502), 0 when none did.
std::atomic<int> s_device_model_type{0};

constexpr std::size_t kTopicNumberLen = 14;

// Every model the agent knows, in the order the table is built. Code 0201
// is listed but names no model.
const std::vector<type_code_row> kTypeCodeRows = {
    {"0101", 1, 101, "使用大车型号"},       {"0102", 2, 102, "使用小车型号"},
    {"0103", 3, 103, "使用挖掘机型号"},     {"0104", 4, 104, "使用推土机型号"},
    {"0105", 5, 105, "使用超大乘坐车型号"}, {"0106", 6, 106, "使用双电机驱动板赛车型号"},
    {"0107", 7, 107, "使用电调跑车型号"},   {"0201", 8, 0, nullptr},
    {"0202", 9, 202, "使用型号"},           {"0203", 10, 203, "使用坦克203型号"},
    {"0204", 11, 204, "使用坦克204型号"},   {"0206", 12, 206, "使用水枪坦克型号"},
    {"0207", 13, 207, "使用水弹坦克型号"},  {"0301", 14, 301, "使用船301型号"},
    {"0302", 20, 302, "使用船302型号"},     {"0401", 15, 401, "使用型号"},
    {"0404", 16, 404, "使用型号"},          {"0405", 17, 405, "使用云台405型号"},
    {"0406", 21, 406, "使用水炮炮台型号"},  {"0403", 18, 403, "使用定位标签型号"},
    {"0501", 19, 501, "使用型号"},          {"0502", 22, 502, "使用六轴机械臂型号"},
};

std::string strip_one_newline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

// Each byte is added to 32 times the sum so far, wrapping at 32 bits. "0101" goes 48, 1585, 50768,
// 1624625, which with ten buckets is bucket 5. Zero buckets give 0 instead of a division by zero.
unsigned int hash(const char* key, unsigned int buckets) {
  std::uint32_t h = 0;
  for (const char* p = key; *p != '\0'; ++p) h = h * 32U + static_cast<unsigned char>(*p);
  return buckets == 0 ? 0 : h % buckets;
}

std::unique_ptr<HashTable> createHashTable(unsigned int buckets) {
  auto t = std::make_unique<HashTable>();
  t->buckets.resize(buckets);
  return t;
}

// The new node becomes the head of its chain and takes ownership of the old head. A key inserted
// twice is not replaced: find walks from the head and meets the newer value first.
void insert(HashTable* table, const char* key, int value) {
  if (table == nullptr || table->buckets.empty() || key == nullptr) return;
  auto& head = table->buckets[hash(key, static_cast<unsigned>(table->buckets.size()))];
  auto node = std::make_unique<HashNode>(HashNode{key, value, std::move(head)});
  head = std::move(node);
}

// -1 stands for an unknown key as well as for a missing table, and no row uses it as a model
// number, so device_judg can take it as no model.
int find(const HashTable* table, const char* key) {
  if (table == nullptr || table->buckets.empty() || key == nullptr) return -1;
  const auto& head = table->buckets[hash(key, static_cast<unsigned>(table->buckets.size()))];
  for (const HashNode* n = head.get(); n != nullptr; n = n->next.get()) {
    if (n->key == key) return n->value;
  }
  return -1;
}

const std::vector<type_code_row>& type_code_rows() {
  return kTypeCodeRows;
}

const HashTable& type_code_table() {
  // Built on the first call and kept for the life of the program; C++ runs this initialisation
  // once even if threads arrive together.
  static const std::unique_ptr<HashTable> table = [] {
    auto t = createHashTable(10);
    for (const auto& row : kTypeCodeRows) insert(t.get(), row.code, row.model_number);
    return t;
  }();
  return *table;
}

bool device_number_usable(const std::string& number) {
  if (number.empty() || number.size() > kDeviceNumberMax) return false;
  for (const char c : number) {
    // The cast keeps bytes from 0x80 up out of the control range where char is signed, so UTF-8
    // text passes.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '+' || c == '#') return false;
  }
  return true;
}

std::string device_inspect() {
  const std::string path = path_in_root(kDeviceIdFile);
  std::string number;
  // The backup is looked up first because it decides whether to wait, yet the number file wins
  // when it has a line. With a backup at hand the number file is read once and never waited for.
  if (const auto backup = read_device_back_fail()) {
    const first_line line = read_first_line(path, kDeviceNumberMax);
    number = line.has_line ? line.text : *backup;
  } else {
    for (;;) {
      const first_line line = read_first_line(path, kDeviceNumberMax);
      if (line.has_line) {
        number = line.text;
        break;
      }
      if (!line.opened) {
        my_zlog_info("文件 %s 打开失败，等待中...", path.c_str());
      } else {
        my_zlog_info("文件为空，等待中...");
      }
      delay_s(1);
    }
  }
  // A number recovered from a backup keeps its newline there; removing it
  // here gives the same number whichever file it came from.
  number = strip_one_newline(std::move(number));
  // A backup line may have up to 39 characters, more than the number file is read for, so it is
  // cut to the same limit.
  if (number.size() > kDeviceNumberMax) number.resize(kDeviceNumberMax);
  my_zlog_info("读取到文件内容: %s", number.c_str());
  return number;
}

int device_id_file_init() {
  s_device_id = device_inspect();
  return 0;
}

const char* device_id_function() {
  return s_device_id.c_str();
}

int device_judg(int model_number, const char* type_code) {
  const char* code = type_code != nullptr ? type_code : "";
  for (const auto& row : kTypeCodeRows) {
    if (row.model_number != model_number || row.device_type == 0) continue;
    s_device_model_type = row.device_type;
    my_zlog_info("%s%s", row.model_log, code);
    return 0;
  }
  my_zlog_error("没有找到设备号,尝试启用备用mqtt,topic进行改名");
  s_device_name_exists = 1;
  return 0;
}

int device_model_type() {
  return s_device_model_type.load();
}

bool device_fallback_identity() {
  return s_device_name_exists.load() != 0;
}

// A number longer than the fourteen characters of a factory number is used
// whole (up to kDeviceNumberMax characters) in every topic, so the topics,
// the configuration request and the stream page always name the same
// device; nothing is cut and no buffer has a fixed size.
namespace {

// The number the topics carry: the whole number up to a newline after the
// fourteenth character.
std::string topic_number() {
  std::string number = s_device_id;
  if (number.size() > kTopicNumberLen && number[kTopicNumberLen] == '\n') {
    number.resize(kTopicNumberLen);
  }
  return number;
}

}  // namespace

int device_model_decide() {
  const std::string number = topic_number();
  const std::string code = number.size() > 2 ? number.substr(2, 4) : std::string();
  my_zlog_info("开始初始化了");
  int model = find(&type_code_table(), code.c_str());
  if (!device_number_usable(number)) {
    my_zlog_error("设备号不能用于topic: %s", number.c_str());
    model = -1;
  }
  return device_judg(model, code.c_str());
}

int device_topics_init() {
  my_zlog_info("判断成功了");
  delay_ms(static_cast<int>(settings_int("identity", "topic_wait_ms")));

  const std::string n = device_fallback_identity() ? kFallbackDeviceNumber : topic_number();
  s_pure_topic = n;
  s_app2dev_topic = "app2dev/" + n;
  s_dev2app_topic = "dev2app/" + n;
  s_ser2dev_topic = "ser2dev/" + n;
  my_zlog_info("1:%s,2:%s,3:%s,4:%s", s_app2dev_topic.c_str(), s_dev2app_topic.c_str(),
               s_pure_topic.c_str(), s_ser2dev_topic.c_str());
  return 0;
}

int device_mqtt_topic_init() {
  device_model_decide();
  return device_topics_init();
}

const char* mqtt_topic_pure_number() {
  return s_pure_topic.c_str();
}
const char* mqtt_topic_app2dev_number() {
  return s_app2dev_topic.c_str();
}
const char* mqtt_topic_dev2app_number() {
  return s_dev2app_topic.c_str();
}
const char* mqtt_topic_ser2dev_number() {
  return s_ser2dev_topic.c_str();
}

const char* program_version() {
  // Every text ever returned stays alive, so a pointer handed to one thread
  // is not invalidated when another thread reads a changed file.
  static std::mutex mu;
  static std::set<std::string> seen;
  static const std::string* current = &*seen.insert("").first;
  std::lock_guard<std::mutex> lock(mu);
  const first_line line = read_first_line(path_in_root(kVersionFile), 29);
  if (!line.opened) {
    current = &*seen.insert(RCAGENT_VERSION).first;
  } else if (line.has_line) {
    current = &*seen.insert(strip_one_newline(line.text)).first;
  }
  return current->c_str();
}

void device_identity_reset() {
  s_device_id.clear();
  s_pure_topic.clear();
  s_app2dev_topic.clear();
  s_dev2app_topic.clear();
  s_ser2dev_topic.clear();
  s_device_name_exists = 0;
  s_device_model_type = 0;
}
