// rcagent-phone without its I/O: the envelopes it sends, its command line,
// the GPIO trace reader and the keyboard pad.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/phone_core.h"

namespace {

using phone::key;

// Feeds literal text to the phone tool's core and compares what comes out, with no broker,
// terminal or GPIO involved. One group follows a command from the argument list through the parsed
// options to the JSON envelope, with a stricter path for commands from the web page. Another reads
// what comes back: heartbeats, reports and GPIO trace lines. The last turns key bytes into keys
// and keys into repeated drive commands. The trace state, line splitter, key decoder and drive pad
// remember earlier input, so the order of calls in their tests matters.
TEST(PhoneEnvelope, EachCommandIsTheAppsEnvelope) {
  struct row {
    std::string built;
    std::string expected;
  };
  // The comparison is on exact text, so member order, the absence of spaces and number formatting
  // all count: -1 must not print as -1.0. The raw envelope shows that a user's own JSON is printed
  // again without its spacing.
  const row rows[] = {
      {phone::drive_envelope(3, 0, 1, 60),
       R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":60},)"
       R"("pin_setctrl":{}}})"},
      {phone::drive_envelope(6, 2, 4, -5),
       R"({"head":{"message_type":6},"body":{"pwm_ctrl":{"type":2,"mode":4,"val":-5},)"
       R"("pin_setctrl":{}}})"},
      {phone::pin_envelope(22, 1),
       R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":22,"val":1}}})"},
      {phone::joystick_envelope(0.5, -1, 1),
       R"({"head":{"message_type":7},"body":{"joystick_ctrl":{"x":0.5,"y":-1,"r":1}}})"},
      {phone::empty_envelope(2011), R"({"head":{"message_type":2011},"body":{}})"},
      {phone::raw_envelope(" { \"head\" : {\"message_type\":12345}, \"body\":{} } ").value_or(""),
       R"({"head":{"message_type":12345},"body":{}})"},
  };
  for (const row& r : rows) EXPECT_EQ(r.built, r.expected);
  // An array is valid JSON but no envelope; the next input breaks off in the middle.
  EXPECT_FALSE(phone::raw_envelope("[1,2]"));
  EXPECT_FALSE(phone::raw_envelope("{\"head\":"));
  EXPECT_EQ(phone::topic_app2dev("RC020200000001"), "app2dev/RC020200000001");
}

TEST(PhoneEnvelope, ModeWordsAndNumbers) {
  struct row {
    std::string word;
    std::optional<int> mode;
  };
  // Words, their short forms and whole numbers are accepted. A number passes without a range
  // check, as 7 and -1 show, while "3x" fails because of what trails the digit.
  const row rows[] = {
      {"forward", 1},      {"f", 1}, {"backward", 2}, {"back", 2}, {"left", 3},
      {"right", 4},        {"r", 4}, {"7", 7},        {"-1", -1},  {"up", std::nullopt},
      {"3x", std::nullopt}};
  for (const row& r : rows) EXPECT_EQ(phone::drive_mode(r.word), r.mode) << r.word;
}

TEST(PhoneOptions, ConnectionFlagsCommandAndArguments) {
  std::string error;
  const auto o =
      phone::parse_options({"--host", "10.0.0.5", "--port", "18830", "--user", "phone",
                            "--password-file", "/x/phone.pass", "--device", "RC020200000001",
                            "drive", "left", "-20", "--type", "3", "--count", "5"},
                           error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->host, "10.0.0.5");
  EXPECT_EQ(o->port, 18830);
  EXPECT_EQ(o->user, "phone");
  EXPECT_EQ(o->password_file, "/x/phone.pass");
  EXPECT_EQ(o->device, "RC020200000001");
  EXPECT_EQ(o->command, "drive");
  // "-20" begins with a dash yet stays an argument, and the options after it are still recognised.
  EXPECT_EQ(o->args, (std::vector<std::string>{"left", "-20"}));
  EXPECT_EQ(o->turn_type, 3);
  EXPECT_EQ(o->count, 5);

  const auto joy = phone::parse_options({"--device", "D1", "joystick", "-0.5", "1", "0.3"}, error);
  ASSERT_TRUE(joy) << error;
  // A negative number may also come first after the command.
  EXPECT_EQ(joy->args, (std::vector<std::string>{"-0.5", "1", "0.3"}));
}

TEST(PhoneOptions, MistakesAreNamed) {
  struct row {
    std::vector<std::string> argv;
    std::string error_part;
  };
  // Each row breaks one rule and names a part of the message that identifies it. "#" and "+" are
  // MQTT wildcards, so a device id holding one could address more than a single device's topic.
  const row rows[] = {
      {{"drive", "forward", "60"}, "--device"},
      {{"--device", "D1"}, "no command"},
      {{"--device", "D1", "fly"}, "unknown command fly"},
      {{"--device", "D1", "drive", "forward"}, "takes 2"},
      {{"--device", "D1", "--port", "0", "reboot"}, "--port needs a whole number"},
      {{"--device", "D1", "--port"}, "--port needs a value"},
      {{"--device", "D1", "--bogus", "reboot"}, "unknown option --bogus"},
      {{"--device", "app2dev/#", "reboot"}, "cannot contain"},
      {{"--device", "D+1", "reboot"}, "cannot contain"},
  };
  for (const row& r : rows) {
    // Fresh for each row, so that an earlier message can't satisfy the search.
    std::string error;
    EXPECT_FALSE(phone::parse_options(r.argv, error));
    EXPECT_NE(error.find(r.error_part), std::string::npos) << error;
  }
}

TEST(PhoneOptions, ValuesAfterAnEqualsSignAndTheVersion) {
  std::string error;
  const auto o = phone::parse_options(
      {"--port=1", "--host=h.test", "--device=D1", "--count=3", "drive", "f", "60"}, error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->port, 1);
  EXPECT_EQ(o->host, "h.test");
  EXPECT_EQ(o->device, "D1");
  EXPECT_EQ(o->count, 3);
  EXPECT_EQ(o->args, (std::vector<std::string>{"f", "60"}));
  // Only the first equals sign separates; the rest belongs to the value.
  EXPECT_EQ(phone::parse_options({"--password=a=b", "--device", "D1", "reboot"}, error)->password,
            "a=b");
  // Asking for the version works without a device, which the other commands need.
  EXPECT_EQ(phone::parse_options({"--version"}, error)->command, "version");
  EXPECT_EQ(phone::parse_options({"-V"}, error)->command, "version");
  // Port 0 and an empty port are refused in this form as well, and an unknown option stays unknown
  // with a value attached.
  for (const char* bad : {"--port=0", "--port=", "--once=1", "--bogus=1"}) {
    EXPECT_FALSE(phone::parse_options({bad, "--device", "D1", "reboot"}, error)) << bad;
  }
}

TEST(PhoneOptions, ValuesOutsideTheHelpsRangesAreRefused) {
  struct row {
    std::vector<std::string> argv;
    bool ok;
    std::string error_part;
  };
  // The allowed value depends on the mode. Directions take 0 to 100; mode 11 takes a servo from 0
  // to 9, so 12 fails; mode 23 takes 0 or 500 to 2500, so 1500 passes and 2600 fails. The command
  // matters too: steer refuses the mode 23 that drive accepts.
  const row rows[] = {
      {{"drive", "forward", "100"}, true, ""},
      {{"drive", "forward", "0"}, true, ""},
      {{"drive", "forward", "150"}, false, "VAL must be 0..100"},
      {{"drive", "left", "-20"}, false, "VAL must be 0..100"},
      {{"drive", "7", "50"}, false, "MODE must be"},
      {{"drive", "10", "0"}, true, ""},
      {{"drive", "11", "9"}, true, ""},
      {{"drive", "11", "12"}, false, "servo 0..9"},
      {{"drive", "23", "1500"}, true, ""},
      {{"drive", "23", "0"}, true, ""},
      {{"drive", "23", "2600"}, false, "500..2500"},
      {{"steer", "right", "90"}, true, ""},
      {{"steer", "23", "1500"}, false, "MODE must be"},
      {{"pin", "22", "1"}, true, ""},
      {{"pin", "254", "0"}, true, ""},
      {{"pin", "22", "2"}, false, "PIN 0..255, VAL 1 (on) or 0 (off)"},
      {{"pin", "999", "1"}, false, "PIN 0..255"},
      {{"pin", "-1", "1"}, false, "PIN 0..255"},
      {{"joystick", "0.5", "-1", "1"}, true, ""},
      {{"joystick", "1.5", "0", "1"}, false, "X and Y in -1..1"},
      {{"joystick", "0", "0", "-0.1"}, false, "R in 0..1"},
  };
  for (const row& r : rows) {
    std::vector<std::string> argv = {"--device", "D1"};
    argv.insert(argv.end(), r.argv.begin(), r.argv.end());
    std::string error;
    // Parsing must succeed even for the bad rows: it checks only the shape of the command line,
    // and the ranges are left to command_envelope.
    const auto o = phone::parse_options(argv, error);
    ASSERT_TRUE(o) << error;
    const auto payload = phone::command_envelope(*o, error);
    EXPECT_EQ(payload.has_value(), r.ok) << r.argv[0] << " " << r.argv[1] << ": " << error;
    // An accepted row only has to yield some payload; its exact text is covered by the envelope
    // tests.
    if (!r.ok) {
      EXPECT_NE(error.find(r.error_part), std::string::npos) << error;
    }
  }
}

TEST(PhoneWeb, ThePageMaySendThePhonesCommandsOnly) {
  // The page sends a flat message_type, which is moved into a head of its own while the body is
  // carried over.
  EXPECT_EQ(
      phone::web_command_envelope(
          R"({"message_type":3,"body":{"pwm_ctrl":{"type":0,"mode":1,"val":60},"pin_setctrl":{}}})"),
      R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":60},)"
      R"("pin_setctrl":{}}})");
  EXPECT_EQ(phone::web_command_envelope(R"({"message_type":2012,"body":{}})"),
            R"({"head":{"message_type":2012},"body":{}})");
  // An empty string means refused. 2011 is a type that empty_envelope will build, but the page may
  // not send it. The others fail on a fractional or quoted type, a body that is no object, or no
  // usable JSON.
  for (const char* refused :
       {R"({"message_type":2011,"body":{}})", R"({"message_type":2028,"body":{"authkey":"k"}})",
        R"({"message_type":3.5,"body":{}})", R"({"message_type":3,"body":[]})",
        R"({"message_type":"3","body":{}})", "not json", "{}"}) {
    EXPECT_EQ(phone::web_command_envelope(refused), "") << refused;
  }
}

TEST(PhoneReport, OnlyTheDevicesOwnHeartbeatCounts) {
  const std::string beat =
      R"({"body":{"ip":"10.0.0.2","ID":"app2dev/D1","V":"8.00","I":"0.00","Tem":"45.00",)"
      R"("version":"1.2"},"head":{"message_type":1}})";
  // The same heartbeat counts on the bare device topic and on the dev2app one.
  EXPECT_TRUE(phone::is_heartbeat("D1", "D1", beat));
  EXPECT_TRUE(phone::is_heartbeat("D1", "dev2app/D1", beat));
  EXPECT_FALSE(phone::is_heartbeat("D2", "dev2app/D1", beat));
  // This also has message_type 1, so the type alone doesn't settle it.
  EXPECT_FALSE(phone::is_heartbeat(
      "D1", "positioning/D1", R"({"body":{"id":3,"resX":1,"resY":2},"head":{"message_type":1}})"));
  // The right topic but another message type.
  EXPECT_FALSE(phone::is_heartbeat("D1", "dev2app/D1",
                                   R"({"body":{"verify":1},"head":{"message_type":3013}})"));
  EXPECT_FALSE(phone::is_heartbeat("D1", "D1", "not json"));
  EXPECT_EQ(phone::heartbeat_topics("D1"), (std::vector<std::string>{"D1", "dev2app/D1"}));
}

TEST(PhoneTrace, OnlyNewValuesAreChanges) {
  // Remembers the last value for each output, so a line reports a change only against the lines
  // before it.
  phone::output_state state;
  std::vector<std::string> seen;
  // Setup, pinMode and digitalRead set no output and report nothing. softPwmCreate counts with its
  // starting value 0. Pin 2 goes to 75, then 80, and the second 80 is silent, so ten lines give
  // six changes.
  const char* lines[] = {
      "100 wiringPiSetup",      "200 pinMode 21 2",      "300 softPwmCreate 27 0 100",
      "400 pwmWrite 21 75",     "500 pwmWrite 2 75",     "600 pwmWrite 2 80",
      "700 pwmWrite 2 80",      "800 digitalWrite 22 1", "900 digitalRead 12",
      "950 softPwmWrite 27 50",
  };
  for (const char* text : lines) {
    const auto line = phone::parse_trace_line(text);
    ASSERT_TRUE(line) << text;
    if (const auto change = state.apply(*line)) seen.push_back(phone::describe(*change));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"soft 27: - -> 0", "pwm 21: - -> 75", "pwm 2: - -> 75",
                                      "pwm 2: 75 -> 80", "level 22: - -> 1", "soft 27: 0 -> 50"}));
  // Sorted by pin within each kind: 2 stands before 21 although 21 was written first.
  EXPECT_EQ(state.summary(), "pwm 2=80 21=75  soft 27=50  level 22=1");
  EXPECT_EQ(phone::output_state{}.summary(), "no outputs yet");
  EXPECT_FALSE(phone::parse_trace_line("garbage"));
  // The pin has to be a number, even when the rest of the line looks right.
  EXPECT_FALSE(phone::parse_trace_line("12 pwmWrite two 3"));
}

TEST(PhoneTrace, LinesSplitAcrossReadsAreJoined) {
  phone::line_splitter s;
  EXPECT_TRUE(s.feed("100 pwmWr").empty());
  // The first line is completed from two reads, while "200 pwm" is held back until its newline
  // arrives.
  EXPECT_EQ(s.feed("ite 2 75\n200 pwm"), (std::vector<std::string>{"100 pwmWrite 2 75"}));
  // An empty line is passed on as an empty string, not swallowed.
  EXPECT_EQ(s.feed("Write 21 75\n\n"), (std::vector<std::string>{"200 pwmWrite 21 75", ""}));
}

TEST(PhoneReport, HeartbeatsNoticesAndReplies) {
  // The fields come in a fixed order of their own, not in that of the JSON, and the ID is left
  // out.
  EXPECT_EQ(phone::describe_report(
                "dev2app/D1", R"({"body":{"ip":"10.0.0.2","ID":"app2dev/D1","V":"8.00","I":"0.00",)"
                              R"("Tem":"45.00","version":"1.2"},"head":{"message_type":1}})"),
            "heartbeat  V 8.00  I 0.00  Tem 45.00  ip 10.0.0.2  version 1.2");
  // A notice has no head; its type is read from the top level.
  EXPECT_EQ(phone::describe_report("dev2app/D1",
                                   R"({"event_type":"server_failure","message_type":9999})"),
            "notice 9999  server_failure");
  EXPECT_EQ(
      phone::describe_report("dev2app/D1", R"({"body":{"verify":1},"head":{"message_type":3013}})"),
      R"(dev2app 3013  {"verify":1})");
  // Text that can't be parsed is shown as it came, after the first part of its topic.
  EXPECT_EQ(phone::describe_report("positioning/D1", "not json"), "positioning  not json");
}

TEST(PhoneKeys, ArrowsLettersAndSplitSequences) {
  phone::key_decoder d;
  // Terminals send arrows as ESC [ or ESC O depending on their mode, and both must work.
  EXPECT_EQ(d.feed("\x1b[A\x1bOB\x1b[C\x1b[D"),
            (std::vector<key>{key::up, key::down, key::right, key::left}));
  // An escape at the end of a read may be the start of an arrow, so the decoder waits for more.
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_EQ(d.feed("[A"), (std::vector<key>{key::up}));
  // Eleven characters give ten keys, since x means nothing. The unshifted = and the shifted _
  // double for + and -.
  EXPECT_EQ(d.feed("wasd +=-_qx"),
            (std::vector<key>{key::up, key::left, key::down, key::right, key::stop, key::faster,
                              key::faster, key::slower, key::slower, key::quit}));
  // A lone escape is dropped; what follows still counts.
  EXPECT_EQ(d.feed("\x1bx w"), (std::vector<key>{key::stop, key::up}));
}

TEST(PhoneKeys, PadKeepsTheStickWhereItWasPushed) {
  using cmds = std::vector<phone::drive_command>;
  // Reduces commands to mode and value pairs, which can be compared and printed on failure.
  auto as_pairs = [](const cmds& c) {
    std::vector<std::pair<int, int>> out;
    for (const auto& x : c) out.emplace_back(x.mode, x.val);
    return out;
  };
  using pairs = std::vector<std::pair<int, int>>;
  phone::drive_pad pad;
  EXPECT_TRUE(pad.tick().empty());  // nothing to send at rest
  EXPECT_TRUE(pad.press(key::up));
  // Mode 1 is forward, and 60 is the speed the pad starts with.
  EXPECT_EQ(as_pairs(pad.tick()), (pairs{{1, 60}}));
  EXPECT_EQ(as_pairs(pad.tick()), (pairs{{1, 60}}));  // repeated every tick
  EXPECT_TRUE(pad.press(key::left));
  // Both axes are held at once and sent together, drive before turn.
  EXPECT_EQ(as_pairs(pad.tick()), (pairs{{1, 60}, {3, 60}}));
  EXPECT_EQ(pad.describe(), "forward 60, left 60");
  EXPECT_TRUE(pad.press(key::faster));
  // The new speed reaches the axes already held, with no need to press them again.
  EXPECT_EQ(as_pairs(pad.tick()), (pairs{{1, 70}, {3, 70}}));
  EXPECT_TRUE(pad.press(key::right));  // back to straight
  // Letting go of an axis must be told to the device, so one zero is sent for the turn, ahead of
  // the drive command. The next tick shows that it isn't repeated.
  EXPECT_EQ(as_pairs(pad.tick()), (pairs{{3, 0}, {1, 70}}));
  EXPECT_EQ(as_pairs(pad.tick()), (pairs{{1, 70}}));
  EXPECT_TRUE(pad.press(key::left));
  EXPECT_TRUE(pad.press(key::stop));  // both axes centred, turn first
  // Forward was held from before and left was pressed without a tick between; stopping still sends
  // a zero for both, and then the pad falls silent.
  EXPECT_EQ(as_pairs(pad.tick()), (pairs{{3, 0}, {1, 0}}));
  EXPECT_TRUE(pad.tick().empty());
  EXPECT_EQ(pad.describe(), "stopped (speed 70)");
  // False says that the key changed nothing, as the pad is already at rest.
  EXPECT_FALSE(pad.press(key::stop));
  EXPECT_TRUE(pad.press(key::down));
  EXPECT_TRUE(pad.press(key::up));  // backward, then up: neutral
  // Up cancels backward instead of jumping to forward, and the cancelled axis still sends its one
  // zero.
  EXPECT_EQ(as_pairs(pad.tick()), (pairs{{1, 0}}));
  // From 70, three steps of 10 reach the ceiling and the other seventeen change nothing.
  for (int i = 0; i < 20; ++i) pad.press(key::faster);
  EXPECT_EQ(pad.speed(), 100);
  for (int i = 0; i < 20; ++i) pad.press(key::slower);
  // Nine steps lead from 100 down to 10, where it stays: slowing down never becomes a stop.
  EXPECT_EQ(pad.speed(), 10);
}

}  // namespace
