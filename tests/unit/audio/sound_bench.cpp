/*
 * Builds a throwaway audio environment for each test and reads back what the players did in it.
 * SetUp writes bash wrappers into a directory placed first on PATH, so player calls found through
 * PATH land in two text files: one with the arguments, one with start and end times. The query
 * methods parse those files and the agent's log on demand and keep no copies, so they can be
 * called after each step. Real tool paths are looked up before PATH changes, and the cached
 * results serve the clip maker later.
 */
#include "tests/unit/audio/sound_bench.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "audio/audioplay.h"
#include "platform/command_runner.h"
#include "platform/settings.h"
#include "runtime/mylog.h"

namespace fs = std::filesystem;

namespace rctest {

namespace {

// The function-local static makes one directory on first use and keeps it until the program exits,
// so clips outlive the per-test roots.
std::string clips_dir() {
  static temp_root dir;
  return dir.path();
}

// The directory a real tool lives in, found once, before any wrapper is on
// PATH.
std::string real_dir(const std::string& tool) {
  // The cache is what keeps later calls right: once a wrapper leads PATH, a fresh lookup of ffmpeg
  // would find the wrapper. An output of "/usr/bin/ffmpeg" and a newline is stored as "/usr/bin".
  static std::mutex m;
  static std::map<std::string, std::string> found;
  std::lock_guard<std::mutex> lock(m);
  auto it = found.find(tool);
  if (it != found.end()) return it->second;
  const command_result r = command_run({"/bin/sh", "-c", "command -v " + tool});
  std::string path = r.output;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return found[tool] = fs::path(path).parent_path().string();
}

void write_exec(const std::string& path, const std::string& text) {
  write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// Undo printf %q for the simple quoting the wrappers produce: '...', $'...'
// and backslash escapes.
std::vector<std::string> split_quoted(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  // Tracks whether an argument has begun, apart from its text, because '' is a real but empty
  // argument. Testing cur.empty() would drop it and shift the indexes that tests rely on.
  bool have = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
      have = true;
    } else if (c == '\'') {
      // A backslash has no meaning inside plain shell quotes, so the text up to the next quote is
      // copied as it is.
      const std::size_t end = line.find('\'', i + 1);
      cur += line.substr(i + 1, end - i - 1);
      i = end;
      have = true;
    } else if (c == '$' && i + 1 < line.size() && line[i + 1] == '\'') {
      // $'...' with \' and \\ (enough for the texts used here)
      i += 2;
      for (; i < line.size() && line[i] != '\''; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          const char e = line[++i];
          cur += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          cur += line[i];
        }
      }
      have = true;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

}  // namespace

// The lock covers both the existence check and the encoding, so two threads cannot write the same
// clip. The length is part of the file name: 1 gives tone1.mp3. A failed encoding marks the test
// as failed but still returns the path.
std::string mp3_clip(int seconds) {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  const std::string path = clips_dir() + "/tone" + std::to_string(seconds) + ".mp3";
  if (!file_exists(path)) {
    const command_result r = command_run(
        {real_dir("ffmpeg") + "/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds), "-c:a",
         "libmp3lame", "-b:a", "32k", path});
    if (r.status != 0) ADD_FAILURE() << "ffmpeg could not make a clip: " << r.output;
  }
  return path;
}

void sound_bench::SetUp() {
  settings_reset();
  settings_set("paths", "root", root.path());
  settings_set("audio", "device", "null");
  ASSERT_EQ(mylog_init(), 0);

  // The players are real; their wrappers only note what they were asked and
  // when they ran. pactl and paplay are stand-ins (no sound server here).
  const std::string bin = root / "/bin";
  times_ = root / "/player-times";
  fs::create_directories(bin);
  for (const char* tool : {"gst-launch-1.0", "ffmpeg", "ffplay"}) {
    const std::string real = real_dir(tool) + "/" + tool;
    // The player runs as a child and not through exec, so the shell survives to note the end and
    // pass on the exit code. Both time lines carry the shell's own pid ($$), which is how
    // player_runs pairs them.
    write_exec(bin + "/" + tool,
               "#!/usr/bin/env bash\n"
               "line=" +
                   std::string(tool) +
                   "\n"
                   "for a in \"$@\"; do line+=\" $(printf '%q' \"$a\")\"; done\n"
                   "printf '%s\\n' \"$line\" >> \"$RCAGENT_STANDIN_LOG\"\n"
                   "printf 'start %s %s %s\\n' " +
                   tool + " $$ \"$(date +%s%N)\" >> \"" + times_ +
                   "\"\n"
                   "\"" +
                   real +
                   "\" \"$@\"\n"
                   "rc=$?\n"
                   "printf 'end %s %s %s\\n' " +
                   tool + " $$ \"$(date +%s%N)\" >> \"" + times_ +
                   "\"\n"
                   "exit $rc\n");
  }
  for (const char* tool : {"pactl", "paplay"}) {
    fs::create_symlink(std::string(RCAGENT_STANDINS_DIR) + "/../standin", bin + "/" + tool);
  }

  // ALSA finds the "paced" device in the bench's home.
  const std::string home = root / "/home/tester";
  // The raw stream has no header, so S16_LE, 44100 and 2 channels here must match the reader's -f
  // s16le -ar 44100 -ac 2. A mismatch would change how long a clip takes. ALSA looks for this file
  // under HOME, which is set below.
  write_file(home + "/.asoundrc",
             "pcm.paced {\n"
             "  type plug\n"
             "  slave {\n"
             "    pcm {\n"
             "      type file\n"
             "      slave.pcm \"null\"\n"
             "      file \"|exec " +
                 real_dir("ffmpeg") +
                 "/ffmpeg -nostdin -loglevel quiet -re "
                 "-f s16le -ar 44100 -ac 2 -i - -f null -\"\n"
                 "      format \"raw\"\n"
                 "    }\n"
                 "    format S16_LE\n"
                 "    rate 44100\n"
                 "    channels 2\n"
                 "  }\n"
                 "}\n");
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> vars = tools.env();
  // The old PATH stays behind the wrappers because they themselves need env, bash and date.
  vars["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
  vars["HOME"] = home;
  // ffplay is the player through the sound server; without one, SDL writes
  // to the same ALSA device.
  vars["SDL_AUDIODRIVER"] = "alsa";
  vars["AUDIODEV"] = "null";
  env_ = std::make_unique<scoped_env>(vars);
}

void sound_bench::TearDown() {
  env_.reset();
  // The language is set back so that a test which changes it does not affect the next one.
  audio_set_language("zh");
  mylog_shutdown();
  settings_reset();
}

// Call this after SetUp, which sets both values to "null". The setting and the environment
// variable must change together, since ffplay gets its device through SDL from AUDIODEV.
void sound_bench::use_device(const std::string& device) {
  settings_set("audio", "device", device);
  ::setenv("AUDIODEV", device.c_str(), 1);
}

std::vector<std::string> sound_bench::calls_of(const std::string& tool) const {
  std::vector<std::string> found;
  for (const std::string& c : calls()) {
    // The space after the name keeps a longer tool name with the same beginning from matching; the
    // second test catches a call without arguments.
    if (c.rfind(tool + " ", 0) == 0 || c == tool) found.push_back(c);
  }
  return found;
}

std::vector<std::vector<std::string>> sound_bench::argv_of(const std::string& tool) const {
  std::vector<std::vector<std::string>> found;
  for (const std::string& c : calls_of(tool)) found.push_back(split_quoted(c));
  return found;
}

std::vector<player_run> sound_bench::player_runs() const {
  std::vector<player_run> runs;
  // Maps a pid to the index of its latest run, so overlapping players are paired correctly and a
  // reused pid closes the newer run. The result is in order of start, and a missing times file
  // gives an empty list.
  std::map<std::string, std::size_t> open;
  for (const std::string& line : split_lines(read_file(times_).value_or(""))) {
    std::istringstream in(line);
    std::string what, tool, pid;
    std::int64_t ns = 0;
    in >> what >> tool >> pid >> ns;
    if (what == "start") {
      open[pid] = runs.size();
      runs.push_back({tool, ns, 0});
    } else if (what == "end" && open.count(pid) != 0) {
      runs[open[pid]].end_ns = ns;
    }
  }
  return runs;
}

std::string sound_bench::log_text() const {
  // Flushing first brings lines still buffered by the logger into the file before it is read.
  mylog_flush();
  return read_file(mylog_file()).value_or("");
}

std::size_t sound_bench::count_logged(const std::string& text) const {
  const std::string log = log_text();
  std::size_t n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

std::string sound_bench::put_prompt(const std::string& relative, int seconds) {
  const std::string path = root / (std::string(kAudioRoot) + "/" + relative);
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(mp3_clip(seconds), path, fs::copy_options::overwrite_existing);
  return path;
}

}  // namespace rctest
