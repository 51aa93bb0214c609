/*
 * Runs real tools through the command runner and checks what comes back: the exit status, the
 * captured output and the timed-out flag. Argument lists and shell command lines go through two
 * separate calls that take the same options and give the same kind of result. Files the tests need
 * live in a temporary directory, and the timing tests measure with the steady clock, so a runner
 * that waited for a 30-second sleep would fail them.
 */
#include "platform/command_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "tests/support/test_support.h"

namespace {

TEST(CommandRunner, ArgumentsReachTheToolUntouchedByAnyShell) {
  rctest::temp_root root;
  const std::string marker = root / "/pwned";
  const std::vector<std::string> hostile = {"a b",
                                            "$(touch " + marker + ")",
                                            "`touch " + marker + "`",
                                            "x; touch " + marker,
                                            "'\"",
                                            "*",
                                            "",
                                            "line\nbreak"};
  for (const auto& arg : hostile) {
    // The bar printed after the argument makes an empty argument, or one that ends in a line feed,
    // visible in the output.
    const auto r = command_run({"printf", "%s|", arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, arg + "|");
  }
  // Had a shell expanded a substitution or split at the semicolon, touch would have created this
  // file.
  EXPECT_FALSE(rctest::file_exists(marker));
}

TEST(CommandRunner, ReportsExitStatusSignalsAndMissingTools) {
  EXPECT_EQ(command_run({"true"}).status, 0);
  EXPECT_EQ(command_run({"false"}).status, 1);
  EXPECT_EQ(command_run_shell("exit 7").status, 7);
  // The shell kills itself with SIGTERM, number 15, and death by a signal is reported as 128 plus
  // its number, here 143.
  EXPECT_EQ(command_run_shell("kill -TERM $$").status, 128 + 15);
  EXPECT_EQ(command_run({}).status, -1);
  // Whatever cannot be started is -1, never a tool that "ran" and exited 127.
  rctest::temp_root root;
  const std::string not_a_program = root / "/notes.txt";
  rctest::write_file(not_a_program, "echo hi\n");  // not executable
  for (const std::string& missing :
       {std::string("/no/such/tool"), std::string("no-such-tool-anywhere"), root.path(),
        not_a_program}) {
    EXPECT_EQ(command_run({missing}).status, -1) << missing;
  }
  // Standard error lands in the same output as standard output, in the order written.
  const auto both = command_run_shell("echo out; echo err >&2");
  EXPECT_EQ(both.output, "out\nerr\n");
}

// The lookup answers as "which" would, for the PATH in force at the call.
TEST(CommandRunner, ToolLookupFollowsPathWithoutAShell) {
  rctest::temp_root root;
  const std::string bin = root / "/bin";
  std::filesystem::create_directories(bin + "/a-directory");
  rctest::write_file(bin + "/rc-tool", "#!/bin/sh\n");
  std::filesystem::permissions(bin + "/rc-tool", std::filesystem::perms::owner_all);
  rctest::write_file(bin + "/rc-notes", "not a program\n");
  const char* path = std::getenv("PATH");
  // The test directory goes ahead of the old PATH instead of replacing it, so sh can still be
  // found.
  rctest::scoped_env env({{"PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
  EXPECT_TRUE(command_found("rc-tool"));
  EXPECT_TRUE(command_found("sh"));
  EXPECT_TRUE(command_found(bin + "/rc-tool"));
  for (const std::string& missing : {std::string("rc-notes"), std::string("a-directory"),
                                     std::string("no-such-tool-anywhere"), bin + "/rc-notes"}) {
    // A match must be an executable file: a missing execute bit or a directory of that name counts
    // as not found, with or without a path in the name.
    EXPECT_FALSE(command_found(missing)) << missing;
  }
}

TEST(CommandRunner, TimeOutKillsTheToolAndItsChildren) {
  const auto start = std::chrono::steady_clock::now();
  command_options opts;
  opts.timeout_ms = 200;
  const auto r = command_run_shell("sleep 30 & sleep 30", opts);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  // The kill is SIGKILL, number 9, so the status is 137.
  EXPECT_EQ(r.status, 128 + 9);
  EXPECT_LT(took, std::chrono::seconds(10));

  opts.capture = false;
  const auto quiet = command_run({"sleep", "30"}, opts);
  EXPECT_TRUE(quiet.timed_out);
}

TEST(CommandRunner, OutputIsBoundedAndBackgroundChildrenDoNotHoldUsUp) {
  command_options opts;
  opts.max_output = 100;
  const auto big = command_run_shell("head -c 1000000 /dev/zero | tr '\\0' x", opts);
  // This is the status of tr, the last tool in the pipe. It is 0 because the output past the first
  // 100 bytes is still taken from the pipe, so tr can finish writing.
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(big.output, std::string(100, 'x'));

  // The tool ends at once but leaves a child that keeps the output pipe open.
  const auto start = std::chrono::steady_clock::now();
  const auto r = command_run_shell("echo started; sleep 30 &");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace

namespace {

// A secret for a tool's prompt travels on standard input, which then ends;
// without input the tool reads an empty standard input.
TEST(CommandRunner, InputReachesTheToolOnStandardInputThenEnds) {
  command_options opts;
  opts.input = "s3cret 'q' $(id)\n";
  const command_result r = command_run({"cat"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, opts.input);
  const command_result none = command_run({"cat"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.output, "");
}

}  // namespace
