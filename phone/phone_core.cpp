/*
 * Turns phone commands into the JSON messages a vehicle takes, and what the vehicle sends back
 * into readable text; connections and files are left to the callers. parse_options checks the
 * command line, and command_envelope builds one message from the result, relying on the argument
 * counts checked there. For keyboard driving, key_decoder turns terminal bytes into keys,
 * drive_pad keeps the chosen axes, and its tick gives the mode and value pairs to send. For
 * traces, line_splitter, parse_trace_line and output_state work in that order. These classes keep
 * state between calls, so each input stream needs its own object.
 */
#include "phone/phone_core.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>

#include "platform/json.h"

namespace phone {

namespace {

// {"head":{"message_type":N},"body":<body>}; takes ownership of `body`.
std::string envelope(int message_type, cJSON* body) {
  cjson_ptr root(cJSON_CreateObject());
  cJSON* head = cJSON_AddObjectToObject(root.get(), "head");
  cJSON_AddNumberToObject(head, "message_type", message_type);
  // From here `root` owns the body and frees it on return, so a caller must not touch the pointer
  // again.
  cJSON_AddItemToObject(root.get(), "body", body);
  return json_print(root.get());
}

std::string number_text(const cJSON* item) {
  if (cJSON_IsString(item)) return item->valuestring;
  if (!cJSON_IsNumber(item)) return "?";
  std::ostringstream out;
  out << item->valuedouble;
  return out.str();
}

}  // namespace

std::string topic_app2dev(const std::string& device) {
  return "app2dev/" + device;
}

// describe_report shows the part before the slash as the source of a message.
std::vector<std::string> report_topics(const std::string& device) {
  return {"dev2app/" + device, "dev_rtinfo/" + device, "positioning/" + device};
}

// Used for message 3 (drive) and 6 (steer). Nothing is checked here; command_envelope checks the
// ranges first.
std::string drive_envelope(int message_type, int turn_type, int mode, int val) {
  cJSON* body = cJSON_CreateObject();
  cJSON* pwm = cJSON_AddObjectToObject(body, "pwm_ctrl");
  cJSON_AddNumberToObject(pwm, "type", turn_type);
  cJSON_AddNumberToObject(pwm, "mode", mode);
  cJSON_AddNumberToObject(pwm, "val", val);
  // An empty object stands in for the part not used, so drive and pin messages both carry the same
  // two members. pin_envelope does the same with pwm_ctrl.
  cJSON_AddObjectToObject(body, "pin_setctrl");
  return envelope(message_type, body);
}

std::string pin_envelope(int pin, int val) {
  cJSON* body = cJSON_CreateObject();
  cJSON_AddObjectToObject(body, "pwm_ctrl");
  cJSON* pins = cJSON_AddObjectToObject(body, "pin_setctrl");
  cJSON_AddNumberToObject(pins, "pin", pin);
  cJSON_AddNumberToObject(pins, "val", val);
  return envelope(4, body);
}

// Takes the values as they come; command_envelope has limited x and y to -1..1 and r to 0..1.
std::string joystick_envelope(double x, double y, double r) {
  cJSON* body = cJSON_CreateObject();
  cJSON* joy = cJSON_AddObjectToObject(body, "joystick_ctrl");
  cJSON_AddNumberToObject(joy, "x", x);
  cJSON_AddNumberToObject(joy, "y", y);
  cJSON_AddNumberToObject(joy, "r", r);
  return envelope(7, body);
}

std::string empty_envelope(int message_type) {
  return envelope(message_type, cJSON_CreateObject());
}

std::optional<std::string> raw_envelope(const std::string& text) {
  cjson_ptr root(cJSON_ParseWithLength(text.data(), text.size()));
  // Also covers text that does not parse, as the null root is not an object. Arrays, strings and
  // bare numbers are refused too.
  if (!cJSON_IsObject(root.get())) return std::nullopt;
  // Prints the parsed object anew instead of passing on the text as typed.
  return json_print(root.get());
}

std::optional<long long> parse_int(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // strtoll leaves errno alone on success, so an old error would otherwise be taken for an
  // overflow.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be one number: "12x" stops at the x and is refused, and so is "0x10" in
  // base 10. A value beyond long long sets errno.
  if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
  return v;
}

std::optional<double> parse_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod also reads "inf" and "nan", which isfinite turns away; "1e999" already fails by errno.
  if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Returns the numeric mode for a word or a number. It lets any int through, so 99 passes here and
// is turned down later by drive_value_error.
std::optional<int> drive_mode(const std::string& word) {
  static const std::map<std::string, int> kModes = {
      {"forward", 1}, {"f", 1}, {"backward", 2}, {"back", 2}, {"b", 2},
      {"left", 3},    {"l", 3}, {"right", 4},    {"r", 4},
  };
  if (const auto it = kModes.find(word); it != kModes.end()) return it->second;
  const auto n = parse_int(word);
  // The range is checked before the cast, since 4294967297 would otherwise shrink to 1 and drive
  // forward.
  if (n && *n >= -2147483648LL && *n <= 2147483647LL) return static_cast<int>(*n);
  return std::nullopt;
}

// The ranges in this text are enforced in parse_options, drive_value_error and command_envelope; a
// change to one side needs the same change on the other.
const char* const kUsage =
    R"(rcagent-phone: drive a vehicle that runs rcagent over MQTT, as the phone app does.

usage: rcagent-phone [options] COMMAND [ARGS...]
       rcagent-phone --help | --version

Options take their value as the next argument or after "=" (--port=1884).

connection (scripts/run prints them for its simulated vehicle):
  --host HOST           broker host (127.0.0.1)
  --port PORT           broker port (1883)
  --user NAME           broker user name
  --password-file FILE  file whose first line is the broker password
  --password PASSWORD   the password itself (other local users can see it in
                        the process list; RCAGENT_PHONE_PASSWORD works too)
  --device NUMBER       the vehicle's device number (required)

commands:
  drive MODE VAL     message 3: MODE forward|backward|left|right (or 1..4),
                     VAL 0..100 (0 releases that axis); sent every 100 ms
                     until Ctrl-C, like a stick held in place. The arm
                     (0502) also takes MODE 10 (chassis stop, VAL 0..100),
                     11 (release servo VAL 0..9) and 21..26 (servo 0..5 to
                     VAL 500..2500 us, 0 releases it)
  steer MODE VAL     message 6 (steering wheel, speed slider), sent likewise;
                     MODE 1..4, VAL 0..100
  pin PIN VAL        message 4: switch output PIN (0..255) on (1) or off
                     (0), once
  joystick X Y R     message 7: pan-tilt joystick, X and Y in -1..1, R in 0..1
  refresh            message 2012: reload the stream page in the vehicle's
                     browser
  reboot             message 2011: reboot the board
  raw JSON           publish JSON (one object) as it is, once
  watch              show the vehicle's outputs live (needs --trace) and what
                     it reports (heartbeats, replies)
  keys               drive with the arrow keys (or w a s d): up/down choose
                     forward, neutral or backward, left/right choose the turn,
                     space centres both, + and - change the speed, q quits;
                     the active axes are sent every 100 ms
  web                the phone app as a page: serves it on 127.0.0.1 and
                     prints "web phone: URL" (open it in a browser); keys
                     and an on-screen stick drive, the heartbeat, replies
                     and (with --trace, --serial) the outputs are shown live

options of drive and steer:
  --type N      pwm_ctrl.type, the turn grade index of the tanks (0)
  --once        send one message only
  --count N     send N messages, then end
  --period MS   time between messages (100)
options of watch and keys:
  --trace FILE  the simulated board's GPIO trace
  --all         watch: print every trace line, not only new values
  --listen PORT web: serve the page on this port (a free one)
  --signaling-port PORT --tls-cert PEM --tls-key PEM --signaling-origin URL
                web: also be the native push's signaling room over TLS on
                this port; the vehicle joins with that Origin and the page
                is its phone, showing the camera
  --serial FILE watch, web: the frames of a serial model (ride-on car, arm, tag)
                as its simulated controller decoded them (scripts/run)

drive, steer and pin say so when no heartbeat came from the device within
5 s of connecting (a wrong --device, or a vehicle that is not running), and
then end with status 1 once they are done sending. Values outside the ranges
above are refused (status 2) before anything is sent.

When the phone stops sending (Ctrl-C, q), the vehicle parks by itself within
half a second: that is the agent's safety stop.
)";

// Reads the arguments from left to right and stops at the first error, which it describes in
// `error`. The index `i` is shared with the lambdas below, which move it on when an option takes
// the next argument.
std::optional<options> parse_options(const std::vector<std::string>& argv, std::string& error) {
  options o;
  std::size_t i = 0;
  std::optional<std::string> inline_value;  // the VALUE of --flag=VALUE
  // An inline value wins; otherwise the next argument is consumed whatever it looks like, so
  // "--user --once" makes "--once" the user name.
  auto value = [&](const std::string& flag) -> std::optional<std::string> {
    if (inline_value) {
      std::string v = *inline_value;
      inline_value.reset();
      return v;
    }
    if (i + 1 >= argv.size()) {
      error = flag + " needs a value";
      return std::nullopt;
    }
    return argv[++i];
  };
  // Returns nothing both for a missing value and for one that is no whole number within lo..hi,
  // both ends included; `error` is set either way.
  auto int_value = [&](const std::string& flag, long long lo,
                       long long hi) -> std::optional<long long> {
    const auto text = value(flag);
    if (!text) return std::nullopt;
    const auto n = parse_int(*text);
    if (!n || *n < lo || *n > hi) {
      error = flag + " needs a whole number from " + std::to_string(lo) + " to " +
              std::to_string(hi) + ", not \"" + *text + "\"";
      return std::nullopt;
    }
    return n;
  };
  for (; i < argv.size(); ++i) {
    std::string a = argv[i];
    // Once a command is known, plain words are its arguments, and so are negative numbers: in
    // "joystick -0.5 0 1" the first value is not taken for an option. Real options may still
    // follow the command.
    if (!o.command.empty() && (a.empty() || a[0] != '-' || parse_number(a))) {
      o.args.push_back(a);
      continue;
    }
    inline_value.reset();
    if (a.rfind("--", 0) == 0) {
      // Only the first "=" splits, so "--user=a=b" gives the value "a=b", and "--host=" gives an
      // empty one.
      if (const auto eq = a.find('='); eq != std::string::npos) {
        inline_value = a.substr(eq + 1);
        a.resize(eq);
      }
    }
    static const char* const kSwitches[] = {"--once", "--all", "--help", "--version"};
    // A switch does not ask for its value, so "--once=5" would otherwise pass with the 5 ignored.
    if (inline_value &&
        std::find(std::begin(kSwitches), std::end(kSwitches), a) != std::end(kSwitches)) {
      error = a + " takes no value";
      return std::nullopt;
    }
    if (a == "--host") {
      const auto v = value(a);
      if (!v) return std::nullopt;
      o.host = *v;
    } else if (a == "--port") {
      const auto v = int_value(a, 1, 65535);
      if (!v) return std::nullopt;
      o.port = static_cast<int>(*v);
    } else if (a == "--user") {
      const auto v = value(a);
      if (!v) return std::nullopt;
      o.user = *v;
    } else if (a == "--password") {
      const auto v = value(a);
      if (!v) return std::nullopt;
      o.password = *v;
    } else if (a == "--password-file") {
      const auto v = value(a);
      if (!v) return std::nullopt;
      o.password_file = *v;
    } else if (a == "--device") {
      const auto v = value(a);
      if (!v) return std::nullopt;
      o.device = *v;
    } else if (a == "--trace") {
      const auto v = value(a);
      if (!v) return std::nullopt;
      o.trace = *v;
    } else if (a == "--listen") {
      // 0 is accepted here, whereas --port and --signaling-port start at 1.
      const auto v = int_value(a, 0, 65535);
      if (!v) return std::nullopt;
      o.listen_port = static_cast<int>(*v);
    } else if (a == "--signaling-port") {
      const auto v = int_value(a, 1, 65535);
      if (!v) return std::nullopt;
      o.signaling_port = static_cast<int>(*v);
    } else if (a == "--tls-cert" || a == "--tls-key" || a == "--signaling-origin") {
      // The three options share one branch; the conditional expression selects the member that is
      // assigned.
      const auto v = value(a);
      if (!v) return std::nullopt;
      (a == "--tls-cert" ? o.tls_cert : a == "--tls-key" ? o.tls_key : o.signaling_origin) = *v;
    } else if (a == "--serial") {
      const auto v = value(a);
      if (!v) return std::nullopt;
      o.serial = *v;
    } else if (a == "--type") {
      const auto v = int_value(a, -2147483648LL, 2147483647LL);
      if (!v) return std::nullopt;
      o.turn_type = static_cast<int>(*v);
    } else if (a == "--period") {
      const auto v = int_value(a, 10, 60000);
      if (!v) return std::nullopt;
      o.period_ms = static_cast<int>(*v);
    } else if (a == "--count") {
      const auto v = int_value(a, 1, 100000000);
      if (!v) return std::nullopt;
      o.count = static_cast<int>(*v);
    } else if (a == "--once") {
      o.once = true;
    } else if (a == "--all") {
      o.all_lines = true;
    } else if (a == "-h" || a == "--help") {
      // Returns at once, so help works without --device and ignores whatever follows. An error
      // further left still comes first.
      o.command = "help";
      return o;
    } else if (a == "-V" || a == "--version") {
      o.command = "version";
      return o;
    } else if (!a.empty() && a[0] == '-') {
      error = "unknown option " + a;
      return std::nullopt;
    } else {
      // Reached only while no command is set, because later plain words were already taken as
      // arguments above.
      o.command = a;
    }
  }
  if (o.command.empty()) {
    error = "no command given";
    return std::nullopt;
  }
  // The words "help" and "version" typed as commands skip the device and argument checks, just as
  // the options do.
  if (o.command == "help" || o.command == "version") return o;
  if (o.device.empty()) {
    error = "--device NUMBER is required";
    return std::nullopt;
  }
  // The device number becomes part of a topic: wildcards or separators would
  // address other vehicles.
  if (o.device.find_first_of("+#/") != std::string::npos) {
    error = "a device number cannot contain + # or /";
    return std::nullopt;
  }
  // command_envelope indexes the arguments without looking at their number and relies on this
  // table. A new command needs a row here before it is accepted.
  static const std::map<std::string, std::size_t> kArgCounts = {
      {"drive", 2},   {"steer", 2}, {"pin", 2},   {"joystick", 3}, {"reboot", 0},
      {"refresh", 0}, {"raw", 1},   {"watch", 0}, {"keys", 0},     {"web", 0},
  };
  const auto it = kArgCounts.find(o.command);
  if (it == kArgCounts.end()) {
    error = "unknown command " + o.command;
    return std::nullopt;
  }
  if (o.args.size() != it->second) {
    error = o.command + " takes " + std::to_string(it->second) + " argument(s)";
    return std::nullopt;
  }
  return o;
}

// ---------------------------------------------------------------------------

namespace {

// Both ends count as inside; a NaN fails both comparisons and is outside.
bool in_range(double v, double lo, double hi) {
  return v >= lo && v <= hi;
}

// The value range of a drive MODE, "" when the mode is none of the phone's.
std::string drive_value_error(int message_type, int mode, long long val) {
  // The four directions are the only modes that steer (message 6) accepts; the branches below ask
  // for message 3.
  if (mode >= 1 && mode <= 4) {
    return in_range(static_cast<double>(val), 0, 100) ? "" : "VAL must be 0..100";
  }
  if (message_type == 3 && mode == 10) {
    return in_range(static_cast<double>(val), 0, 100) ? "" : "VAL must be 0..100";
  }
  if (message_type == 3 && mode == 11) {
    return in_range(static_cast<double>(val), 0, 9) ? "" : "VAL must be a servo 0..9";
  }
  if (message_type == 3 && mode >= 21 && mode <= 26) {
    // 0 lies outside 500..2500 and is let through separately because it releases the servo; 300 is
    // refused.
    return val == 0 || in_range(static_cast<double>(val), 500, 2500)
               ? ""
               : "VAL must be 500..2500 (us) or 0 (release)";
  }
  return message_type == 3 ? "MODE must be forward|backward|left|right, 1..4, 10, 11 or 21..26"
                           : "MODE must be forward|backward|left|right or 1..4";
}

}  // namespace

// Expects options that parse_options accepted. On failure it returns nothing and says why in
// `error`, so no message with a value out of range gets built.
std::optional<std::string> command_envelope(const options& o, std::string& error) {
  const auto& a = o.args;
  if (o.command == "drive" || o.command == "steer") {
    const int type = o.command == "drive" ? 3 : 6;
    const auto mode = drive_mode(a[0]);
    const auto val = parse_int(a[1]);
    // Only the form is checked here; whether the mode exists and the value suits it is decided in
    // the next step.
    if (!mode || !val) {
      error = o.command + " MODE VAL: MODE forward|backward|left|right|1..4, VAL a whole number";
      return std::nullopt;
    }
    if (const std::string why = drive_value_error(type, *mode, *val); !why.empty()) {
      error = o.command + " " + a[0] + " " + a[1] + ": " + why;
      return std::nullopt;
    }
    // The casts lose nothing, as the largest value that passed the check is 2500.
    return drive_envelope(type, o.turn_type, *mode, static_cast<int>(*val));
  }
  if (o.command == "pin") {
    const auto pin = parse_int(a[0]);
    const auto val = parse_int(a[1]);
    if (!pin || !val || *pin < 0 || *pin > 255 || *val < 0 || *val > 1) {
      error = "pin PIN VAL: PIN 0..255, VAL 1 (on) or 0 (off), not " + a[0] + " " + a[1];
      return std::nullopt;
    }
    return pin_envelope(static_cast<int>(*pin), static_cast<int>(*val));
  }
  if (o.command == "joystick") {
    const auto x = parse_number(a[0]);
    const auto y = parse_number(a[1]);
    const auto r = parse_number(a[2]);
    // The three tests for a missing number come first, so the range tests only read values that
    // exist.
    if (!x || !y || !r || !in_range(*x, -1, 1) || !in_range(*y, -1, 1) || !in_range(*r, 0, 1)) {
      error = "joystick X Y R: X and Y in -1..1, R in 0..1";
      return std::nullopt;
    }
    return joystick_envelope(*x, *y, *r);
  }
  if (o.command == "reboot") return empty_envelope(2011);
  if (o.command == "refresh") return empty_envelope(2012);
  if (o.command == "raw") {
    auto text = raw_envelope(a[0]);
    if (!text) error = "raw JSON: not one JSON object";
    return text;
  }
  // watch, keys and web end here: they are valid commands, but none of them stands for a single
  // message.
  error = "the command " + o.command + " sends nothing";
  return std::nullopt;
}

// Turns a request from the web page into a message, or returns an empty string when it is refused.
// Only the message type and the body are carried over; other members of the request are dropped.
std::string web_command_envelope(const std::string& request) {
  cjson_ptr root(cJSON_ParseWithLength(request.data(), request.size()));
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(root.get(), "message_type");
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(root.get(), "body");
  // Lookups in a null object give null, so a request that does not parse ends here as well.
  if (!cJSON_IsNumber(type) || !cJSON_IsObject(body)) return {};
  // The types the page may send. Reboot (2011) is not among them, while refresh (2012) is.
  static const std::set<int> kPhoneCommands = {3, 4, 6, 7, 2012};
  const int t = type->valueint;
  // valueint is cut to a whole number, so 3.5 would pass as 3 without the comparison with
  // valuedouble.
  if (static_cast<double>(t) != type->valuedouble || kPhoneCommands.count(t) == 0) return {};
  cjson_ptr out(cJSON_CreateObject());
  cJSON* head = cJSON_AddObjectToObject(out.get(), "head");
  cJSON_AddNumberToObject(head, "message_type", t);
  // The body still belongs to `root`; a deep copy keeps the two trees from freeing the same nodes.
  cJSON_AddItemToObject(out.get(), "body", cJSON_Duplicate(body, true));
  return json_print(out.get());
}

// is_heartbeat accepts the same two topics; a change here has to be made there too.
std::vector<std::string> heartbeat_topics(const std::string& device) {
  return {device, "dev2app/" + device};
}

bool is_heartbeat(const std::string& device, const std::string& topic, const std::string& payload) {
  // Compares whole topics, so a heartbeat from another vehicle does not count.
  if (topic != device && topic != "dev2app/" + device) return false;
  cjson_ptr root(cJSON_ParseWithLength(payload.data(), payload.size()));
  const cJSON* head = cJSON_GetObjectItemCaseSensitive(root.get(), "head");
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(head, "message_type");
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(root.get(), "body");
  // A "V" member of whatever type is enough. Payloads that do not parse arrive here as null
  // pointers, which the type checks answer with false.
  return cJSON_IsNumber(type) && type->valueint == 1 && cJSON_IsObject(body) &&
         cJSON_GetObjectItemCaseSensitive(body, "V") != nullptr;
}

// Reads a time in nanoseconds, a call name and whole-number arguments: "1500 pwmWrite 3 40" gives
// the call pwmWrite with the arguments 3 and 40.
std::optional<trace_line> parse_trace_line(const std::string& line) {
  std::istringstream in(line);
  trace_line t;
  long long ns = 0;
  if (!(in >> ns >> t.call)) return std::nullopt;
  t.mono_ns = ns;
  std::string word;
  while (in >> word) {
    const auto n = parse_int(word);
    // One word that is no whole number discards the entire line instead of leaving a shortened
    // argument list.
    if (!n) return std::nullopt;
    t.args.push_back(*n);
  }
  return t;
}

// Records the new value of an output and returns a change only when it differs. "pwmWrite 3 40"
// first gives a change without a `before`, a repeat gives nothing, and "pwmWrite 3 55" gives 40 to
// 55.
std::optional<output_change> output_state::apply(const trace_line& line) {
  // Points to the map for the kind of call. Pins are kept apart by kind, so pin 5 as a PWM output
  // and as a level do not overwrite each other.
  std::map<int, long long>* values = nullptr;
  std::string kind;
  if (line.call == "pwmWrite") {
    values = &pwm_;
    kind = "pwm";
  } else if (line.call == "softPwmWrite") {
    values = &soft_;
    kind = "soft";
  } else if (line.call == "digitalWrite") {
    values = &level_;
    kind = "level";
  } else if (line.call == "softPwmCreate" && line.args.size() >= 2) {
    // The duty a soft-PWM output starts with.
    values = &soft_;
    kind = "soft";
  } else {
    return std::nullopt;
  }
  // The first argument is the pin and the second the value; shorter lines are passed over before
  // either is read.
  if (line.args.size() < 2) return std::nullopt;
  const int pin = static_cast<int>(line.args[0]);
  const long long v = line.args[1];
  output_change change{kind, pin, std::nullopt, v};
  if (const auto it = values->find(pin); it != values->end()) {
    if (it->second == v) return std::nullopt;
    change.before = it->second;
  }
  (*values)[pin] = v;
  return change;
}

// Lists the last known values by kind, with pins in ascending order, as in "pwm 3=40 5=0  level
// 7=1". Kinds without values are left out.
std::string output_state::summary() const {
  std::string out;
  auto group = [&](const char* name, const std::map<int, long long>& values) {
    if (values.empty()) return;
    if (!out.empty()) out += "  ";
    out += name;
    for (const auto& [pin, v] : values) {
      out += ' ';
      out += std::to_string(pin);
      out += '=';
      out += std::to_string(v);
    }
  };
  group("pwm", pwm_);
  group("soft", soft_);
  group("level", level_);
  return out.empty() ? "no outputs yet" : out;
}

std::string describe(const output_change& change) {
  std::string out = change.kind + " " + std::to_string(change.pin) + ": ";
  // A first value has nothing before it and reads "pwm 3: - -> 40".
  out += change.before ? std::to_string(*change.before) : std::string("-");
  return out + " -> " + std::to_string(change.after);
}

// Returns the lines completed by these bytes and keeps the rest: "ab\ncd" gives "ab", and a later
// "e\n" gives "cde". The newline is removed, but a carriage return before it stays.
std::vector<std::string> line_splitter::feed(const std::string& bytes) {
  partial_ += bytes;
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(partial_.substr(start, nl - start));
  }
  // `start` is just past the last newline, or 0 when there was none, in which case all the text is
  // kept.
  partial_.erase(0, start);
  return lines;
}

// ---------------------------------------------------------------------------

std::string describe_report(const std::string& topic, const std::string& payload) {
  // A topic without a slash is kept whole, since the search then returns npos.
  const std::string where = topic.substr(0, topic.find('/'));
  cjson_ptr root(cJSON_ParseWithLength(payload.data(), payload.size()));
  // Text that is not a JSON object is shown as received, not hidden.
  if (!cJSON_IsObject(root.get())) return where + "  " + payload;
  // Broker notices carry their type at the top level.
  if (const cJSON* flat = cJSON_GetObjectItemCaseSensitive(root.get(), "message_type");
      cJSON_IsNumber(flat)) {
    const cJSON* event = cJSON_GetObjectItemCaseSensitive(root.get(), "event_type");
    return "notice " + std::to_string(flat->valueint) + "  " +
           (cJSON_IsString(event) ? std::string(event->valuestring) : json_print(root.get()));
  }
  const cJSON* head = cJSON_GetObjectItemCaseSensitive(root.get(), "head");
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(head, "message_type");
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(root.get(), "body");
  if (!cJSON_IsNumber(type)) return where + "  " + payload;
  // A message of type 1 without "V" is not shown as a heartbeat and falls through to the general
  // form below.
  if (type->valueint == 1 && cJSON_IsObject(body) &&
      cJSON_GetObjectItemCaseSensitive(body, "V") != nullptr) {
    std::string out = "heartbeat";
    // The keys come out in this fixed order, and a missing one shows as "?", so the lines stay
    // comparable.
    for (const char* key : {"V", "I", "Tem", "ip", "version"}) {
      out +=
          std::string("  ") + key + " " + number_text(cJSON_GetObjectItemCaseSensitive(body, key));
    }
    return out;
  }
  return where + " " + std::to_string(type->valueint) + "  " + json_print(body);
}

// ---------------------------------------------------------------------------

std::vector<key> key_decoder::feed(const std::string& bytes) {
  // An arrow key is three bytes that may arrive in separate reads, so an unfinished sequence waits
  // in `pending_` for the next call.
  pending_ += bytes;
  std::vector<key> keys;
  std::size_t i = 0;
  while (i < pending_.size()) {
    const char c = pending_[i];
    if (c == '\x1b') {
      if (i + 1 >= pending_.size()) break;  // wait for the rest
      const char intro = pending_[i + 1];
      // Terminals send arrows as escape "[" or escape "O" plus a letter. Otherwise only the escape
      // is skipped, and the byte after it is read as an ordinary key.
      if (intro != '[' && intro != 'O') {
        ++i;  // a lone escape
        continue;
      }
      if (i + 2 >= pending_.size()) break;
      switch (pending_[i + 2]) {
        case 'A': keys.push_back(key::up); break;
        case 'B': keys.push_back(key::down); break;
        case 'C': keys.push_back(key::right); break;
        case 'D': keys.push_back(key::left); break;
        default: break;
      }
      i += 3;
      continue;
    }
    // The escape branch has to come first: the letters A and D that end an arrow sequence would
    // mean left and right here.
    switch (c) {
      case 'w':
      case 'W': keys.push_back(key::up); break;
      case 's':
      case 'S': keys.push_back(key::down); break;
      case 'a':
      case 'A': keys.push_back(key::left); break;
      case 'd':
      case 'D': keys.push_back(key::right); break;
      case ' ': keys.push_back(key::stop); break;
      case '+':
      case '=': keys.push_back(key::faster); break;
      case '-':
      case '_': keys.push_back(key::slower); break;
      case 'q':
      case 'Q': keys.push_back(key::quit); break;
      default: break;
    }
    ++i;
  }
  // Removes just what was decoded; after an early break the bytes from the escape onwards remain.
  pending_.erase(0, i);
  return keys;
}

// Returns whether direction, turn or speed changed, so pressing space with both axes centred gives
// false. The values 1 and 2 for drive_ and 3 and 4 for turn_ are the modes that get sent; 0 is
// centred.
bool drive_pad::press(key k) {
  const int drive_before = drive_;
  const int turn_before = turn_;
  const int speed_before = speed_;
  switch (k) {
    // The opposite key centres first: from backward, one press of up gives neutral and a second
    // gives forward. The turn keys work the same way.
    case key::up: drive_ = drive_ == 2 ? 0 : 1; break;
    case key::down: drive_ = drive_ == 1 ? 0 : 2; break;
    case key::left: turn_ = turn_ == 4 ? 0 : 3; break;
    case key::right: turn_ = turn_ == 3 ? 0 : 4; break;
    case key::stop:
      drive_ = 0;
      turn_ = 0;
      break;
    // Speed moves in steps of 10 and stays within 10..100, so slowing down does not reach 0;
    // stopping is left to the axes.
    case key::faster: speed_ = std::min(speed_ + 10, 100); break;
    case key::slower: speed_ = std::max(speed_ - 10, 10); break;
    default: break;
  }
  // Remembers that an active axis was centred, so the next tick can send its zero.
  if (drive_before != 0 && drive_ == 0) drive_released_ = true;
  if (turn_before != 0 && turn_ == 0) turn_released_ = true;
  // An axis chosen again before the tick needs no release, so the pending one is cancelled.
  if (drive_ != 0) drive_released_ = false;
  if (turn_ != 0) turn_released_ = false;
  return drive_ != drive_before || turn_ != turn_before || speed_ != speed_before;
}

// Gives the commands for one sending period. Active axes are repeated on each call, while the zero
// of a released axis is sent once: after space while driving forward and left, one tick gives {3,
// 0} and {1, 0} and the next gives nothing.
std::vector<drive_command> drive_pad::tick() {
  std::vector<drive_command> out;
  // A centred turn goes first, so that a full stop passes through "drive
  // only" (which keeps the drive value) rather than "turn only" (a spin).
  if (turn_ == 0 && turn_released_) out.push_back({3, 0});
  if (drive_ == 0 && drive_released_) out.push_back({1, 0});
  turn_released_ = false;
  drive_released_ = false;
  if (drive_ != 0) out.push_back({drive_, speed_});
  if (turn_ != 0) out.push_back({turn_, speed_});
  return out;
}

// Reads like "forward 50, left 50"; with both axes centred it shows the speed the next key press
// will use, as in "stopped (speed 50)".
std::string drive_pad::describe() const {
  std::string out;
  if (drive_ != 0) out += (drive_ == 1 ? "forward " : "backward ") + std::to_string(speed_);
  if (turn_ != 0) {
    if (!out.empty()) out += ", ";
    out += (turn_ == 3 ? "left " : "right ") + std::to_string(speed_);
  }
  return out.empty() ? "stopped (speed " + std::to_string(speed_) + ")" : out;
}

}  // namespace phone
