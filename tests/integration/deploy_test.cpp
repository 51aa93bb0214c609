// Start-up row 12 in the real agent: the sibling program and its archive
// come from a local HTTPS service with the test CA, and the archive is
// unpacked with the real 7-Zip.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/command_runner.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using rctest::agent_env;
using rctest::agent_process;
using rctest::http_reply;
using rctest::http_request;

constexpr const char* kProgram = "#!/bin/sh\nsleep 1000\n";
constexpr const char* kPassword = "Z7-archive!";

std::string md5_of(const std::string& file) {
  return command_run({"md5sum", file}).output.substr(0, 32);
}

TEST(AgentDeployment, GoModeFetchesTheProgramAndUnpacksTheArchiveBeforeTheWorkers) {
  agent_env env;
  // The archive and the program, made now.
  const std::string src = env.root / "/src";
  rctest::write_file(src + "/proxy/run.py", "print('proxy')\n");
  rctest::write_file(src + "/vidora", kProgram);
  const std::string archive_file = src + "/video_proxy.7z";
  ASSERT_EQ(command_run({"/usr/bin/7z", "a", std::string("-p") + kPassword, "-mhe=on", archive_file,
                         src + "/proxy"})
                .status,
            0);
  const std::string archive = *rctest::read_file(archive_file);

  rctest::https_server files(env.ca, nullptr);
  const std::string base = "https://" + files.host();
  const std::string document =
      R"({"code":200,"message":"ok","data":{"mqtt":["127.0.0.1"],)"
      R"("videoUrlForDevice":"https://127.0.0.1/viewer?dev=","moreInfo":{"language":"CN",)"
      R"("webrtcMode":"go","goUrl":")" +
      base + R"(/vidora","goHash":")" + md5_of(src + "/vidora") + R"(","pythonUrl":")" + base +
      R"(/video_proxy.7z","pythonHash":")" + md5_of(archive_file) + R"("}}})";
  // The server's thread outlives the strings declared after it: copies.
  files.set_handler([document, archive](const http_request& r) {
    if (r.target.rfind("/device/getConfig", 0) == 0) return http_reply{200, document};
    if (r.target == "/vidora") return http_reply{200, kProgram, "application/octet-stream"};
    if (r.target == "/video_proxy.7z") return http_reply{200, archive, "application/octet-stream"};
    return http_reply{404, "not found", "text/plain"};
  });
  env.write_settings({{"cloud", {{"config_host", files.host()}}},
                      {"maintenance", {{"archive_password", kPassword}}}});
  // The real 7-Zip in front of its stand-in.
  const std::string real = env.root / "/real-bin";
  fs::create_directories(real);
  fs::create_symlink("/usr/bin/7z", real + "/7z");
  auto vars = env.env();
  vars["PATH"] = real + ":" + vars["PATH"];

  agent_process agent(env.settings, vars);
  ASSERT_TRUE(env.wait_log("app init stage: runtime", 30000)) << agent.stderr_text();
  const std::string log = env.log_text();
  const auto extracted = log.find("[INFO] Extraction success.");
  ASSERT_NE(extracted, std::string::npos) << log;
  EXPECT_LT(log.find("[INFO] Download success."), extracted);
  EXPECT_LT(extracted, log.find("app init stage: runtime"));
  EXPECT_EQ(rctest::read_file(env.root / "/home/orangepi/vidora/vidora"),
            std::optional<std::string>(kProgram));
  EXPECT_EQ(rctest::read_file(env.root / "/home/orangepi/vidora/proxy/run.py"),
            std::optional<std::string>("print('proxy')\n"));
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find("Go 程序检查/部署失败"), std::string::npos);
}

TEST(AgentDeployment, AnUnusableDocumentOnlyWarnsAndStartUpGoesOn) {
  agent_env env;
  // The standard document carries no deployment fields beyond the mode;
  // this one has no moreInfo at all.
  rctest::https_server service(env.ca, [](const http_request&) {
    return http_reply{200, R"({"code":200,"message":"ok","data":{"mqtt":["127.0.0.1"]}})"};
  });
  env.write_settings({{"cloud", {{"config_host", service.host()}}}});
  agent_process agent(env.settings, env.env());
  ASSERT_TRUE(env.wait_log("app init stage: runtime", 30000)) << agent.stderr_text();
  EXPECT_TRUE(env.log_has("[WARN] moreInfo is null"));
  EXPECT_TRUE(env.log_has("[WARN] Go 程序检查/部署失败"));
  EXPECT_TRUE(agent.running());
}

}  // namespace
