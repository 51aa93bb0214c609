// Resident memory of the native push over many phone sessions in a row, for
// scripts/bench (left out of CI): each session a new aiortc phone offers,
// decodes its first picture and hangs up; the next phone's offer replaces
// the peer. Per session it prints (and writes as CSV to
// RCAGENT_SESSIONS_CSV) resident memory, heap in use, threads and
// descriptors, measured while that session's first picture has just come.
// What the test's own signaling server and the fixture keep of the frames
// is dropped after every session, so only the agent's side is measured.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/sim_camera.h"
#include "tests/support/aiortc_phone.h"
#include "tests/unit/streaming/push_fixture.h"

namespace {

long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

int entries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

using SessionMemory = CameraPushTest;

TEST_F(SessionMemory, DISABLED_ResidentMemoryOverManySessions) {
  const char* n_text = std::getenv("RCAGENT_SESSIONS");
  const int sessions = n_text != nullptr ? std::atoi(n_text) : 200;
  const char* csv_path = std::getenv("RCAGENT_SESSIONS_CSV");
  std::FILE* csv = csv_path != nullptr ? std::fopen(csv_path, "w") : nullptr;
  if (csv != nullptr) std::fprintf(csv, "session,rss_kib,anon_kib,heap_kib,threads,fds\n");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  int failed = 0;
  // Under heaptrack: the phones are not traced with this process.
  ::unsetenv("LD_PRELOAD");
  for (int i = 1; i <= sessions; ++i) {
    {
      std::lock_guard<std::mutex> guard(sent_mu);
      sent.clear();
      sent.shrink_to_fit();
    }
    server->forget_frames();
    rctest::aiortc_phone phone(*server);
    if (phone.send_offer(30000) <= 0 || !phone.wait_event("frame", 1, 20000)) {
      ++failed;
      std::printf("session %d: no first picture\n", i);
      continue;
    }
    const struct mallinfo2 m = ::mallinfo2();
    const long rss = status_kib("VmRSS:");
    const long anon = status_kib("RssAnon:");
    const long heap = static_cast<long>((m.uordblks + m.hblkhd) / 1024);
    const int threads = entries("/proc/self/task");
    const int fds = entries("/proc/self/fd");
    std::printf("session %d rss_kib=%ld anon_kib=%ld heap_kib=%ld threads=%d fds=%d\n", i, rss,
                anon, heap, threads, fds);
    std::fflush(stdout);
    if (csv != nullptr) {
      std::fprintf(csv, "%d,%ld,%ld,%ld,%d,%d\n", i, rss, anon, heap, threads, fds);
      std::fflush(csv);
    }
  }
  if (csv != nullptr) std::fclose(csv);
  EXPECT_EQ(failed, 0);
}

}  // namespace
