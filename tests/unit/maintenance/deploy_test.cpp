// The sibling program's deployment against a real local HTTPS service with a
// test CA, real downloads, and a real password-protected 7-Zip archive.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>

#include "maintenance/go_deploy.h"
#include "maintenance/testing.h"
#include "platform/json.h"
#include "tests/unit/maintenance/maintenance_fixture.h"

namespace {

namespace fs = std::filesystem;
using rctest::http_reply;
using rctest::http_request;

// Runs the deployment check from end to end. A local HTTPS server hands out a configuration
// document whose moreInfo names a mode and the links and digests of a program and an archive;
// go_deploy_check_and_update() fetches it and brings the files on disk in line. Each test sets the
// document, runs the check and compares mode, files, requests and log. The result is -1 when the
// configuration cannot be fetched or used, but stays 0 when a download or an extraction fails, so
// those failures show only in the log and on disk.
constexpr const char* kProgram = "#!/bin/sh\necho vidora 2.0\n";
constexpr const char* kOldProgram = "#!/bin/sh\necho vidora 1.0\n";
constexpr const char* kNotFound = "<html><body>404 Not Found</body></html>";
// Eleven ASCII characters, with what a shell would take apart.
constexpr const char* kPassword = "pa'ss $(x)\"";
constexpr const char* kProxyScript = "print('proxy')\n";

// Adds the served files and the paths of the deployed ones to the maintenance fixture. The
// document can change between runs, while the archive is built once per test.
class DeployTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    go_deploy_reset();
    settings_set("maintenance", "archive_password", kPassword);
    // The real 7-Zip in front of its stand-in.
    const std::string real = root / "/real-bin";
    fs::create_directories(real);
    fs::create_symlink("/usr/bin/7z", real + "/7z");
    path_first(real);
    // Has to precede the handler, which hands out the archive bytes built here.
    make_archive();
    server.set_handler([this](const http_request& r) { return serve(r); });
  }
  void TearDown() override {
    go_deploy_reset();
    MaintenanceTest::TearDown();
  }

  // A password-protected archive (names encrypted too) holding proxy/main.py.
  void make_archive() {
    const std::string src = root / "/archive-src/proxy";
    rctest::write_file(src + "/main.py", kProxyScript);
    const std::string out = root / "/archive-src/video_proxy.7z";
    // The password is passed as one argument of a list, so its quote, blank and dollar sign need
    // no escaping. 7-Zip stores a directory under its last name, which is why the content unpacks
    // to proxy/main.py.
    ASSERT_EQ(command_run({"/usr/bin/7z", "a", std::string("-p") + kPassword, "-mhe=on", out, src})
                  .status,
              0);
    archive = *rctest::read_file(out);
  }

  http_reply serve(const http_request& r) {
    std::lock_guard<std::mutex> lock(mu);
    // Matched by prefix because the device number follows; the file links have to match exactly.
    // Whatever else is asked for, such as /files/gone, gets an HTML page with status 404.
    if (r.target.rfind("/device/getConfig?deviceNo=", 0) == 0) return {200, document};
    if (r.target == "/files/vidora") return {200, kProgram, "application/octet-stream"};
    if (r.target == "/files/video_proxy.7z") return {200, archive, "application/octet-stream"};
    return {404, kNotFound, "text/html"};
  }

  void set_document(const std::string& doc) {
    // The handler takes the same lock, so a request sees either the old document or the new one,
    // not a mixture.
    std::lock_guard<std::mutex> lock(mu);
    document = doc;
  }
  // The configuration document with `more` as "data"."moreInfo".
  static std::string with_more(const std::string& more) {
    return R"({"code":200,"message":"ok","data":{"mqtt":["b.test"],"moreInfo":)" + more + "}}";
  }
  std::string url(const std::string& path) const { return "https://" + server.host() + path; }

  // The server keeps its requests for the whole test. Starting at an earlier count leaves just
  // those made since then.
  std::vector<std::string> targets_since(std::size_t from) const {
    std::vector<std::string> out;
    const auto reqs = server.requests();
    for (std::size_t i = from; i < reqs.size(); ++i) out.push_back(reqs[i].target);
    return out;
  }

  std::string dir() const { return board(kVidoraDir); }
  std::string program() const { return dir() + "/vidora"; }
  std::string archive_path() const { return dir() + "/video_proxy.7z"; }
  std::string extracted() const { return dir() + "/proxy/main.py"; }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    // The mask keeps the set-id and sticky bits as well as the permissions, which the check for
    // 01777 needs. A missing file gives 0.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  std::mutex mu;
  std::string document;
  std::string archive;
};

// One run of the check: what the document says and what lies on disk before it, then what has to
// be there after it. The fetched list leaves out the request for the configuration itself, and the
// logged texts may be parts of lines.
struct deploy_case {
  const char* what;
  std::string more;                           // "moreInfo"
  std::optional<std::string> program_before;  // nullopt: absent
  bool archive_before = false;                // a current archive is present
  int result;
  std::string mode;
  std::optional<std::string> program_after;
  std::vector<std::string> fetched;  // file requests, in order
  bool extracted;
  std::vector<std::string> logged;
};

TEST_F(DeployTest, EdgeCasesOfTheDeployment) {
  const std::string good = md5_of(kProgram);
  std::string upper = good;
  // The cast matters because std::toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string wrong = md5_of("something else");
  const std::string arch_md5 = md5_of(archive);
  const std::string go_url = url("/files/vidora");
  const std::string py_url = url("/files/video_proxy.7z");
  // Nothing listens on a port that was just found free, so the connection is refused. The test
  // server sees no request, and that row's fetched list stays empty.
  const std::string down_url =
      "https://127.0.0.1:" + std::to_string(rctest::free_tcp_port()) + "/v";
  // The extra text is placed right after the goUrl value, so it has to be empty or begin with a
  // comma, as the hash and py pieces below do.
  auto go = [&](const std::string& extra) {
    return R"({"webrtcMode":"go","goUrl":")" + go_url + "\"" + extra + "}";
  };
  const std::string hash = R"(,"goHash":")" + good + "\"";
  const std::string py = R"(,"pythonUrl":")" + py_url + R"(","pythonHash":")" + arch_md5 + "\"";

  // Several rows fix choices that are easy to break. A failed replacement also costs the outdated
  // program, so the file ends up absent and not old. Without a digest, a program that is present
  // stays, but a missing one is not fetched. The mode is compared exactly, so GO or a trailing
  // blank leads to no download. A missing goUrl is the only row that returns -1.
  const deploy_case cases[] = {
      {"web: nothing is touched",
       R"({"webrtcMode":"web","goUrl":")" + go_url + R"(","goHash":")" + good + "\"" + py + "}",
       std::nullopt,
       false,
       0,
       "web",
       std::nullopt,
       {},
       false,
       {}},
      {"GO in capitals is not go",
       R"({"webrtcMode":"GO","goUrl":")" + go_url + "\"}",
       std::nullopt,
       false,
       0,
       "GO",
       std::nullopt,
       {},
       false,
       {}},
      {"go with a trailing space is not go",
       R"({"webrtcMode":"go ","goUrl":")" + go_url + "\"}",
       std::nullopt,
       false,
       0,
       "go ",
       std::nullopt,
       {},
       false,
       {}},
      {"a mode longer than 31 characters is cut",
       R"({"webrtcMode":")" + std::string(40, 'm') + "\"}",
       std::nullopt,
       false,
       0,
       std::string(31, 'm'),
       std::nullopt,
       {},
       false,
       {}},
      {"program missing: downloaded",
       go(hash),
       std::nullopt,
       false,
       0,
       "go",
       kProgram,
       {"/files/vidora"},
       false,
       {"[INFO] vidora file not found, downloading...", "[INFO] Downloading from: " + go_url,
        "[INFO] Download success."}},
      {"program current, digest in capitals: no download",
       go(R"(,"goHash":")" + upper + "\""),
       kProgram,
       false,
       0,
       "go",
       kProgram,
       {},
       false,
       {}},
      {"program outdated: replaced",
       go(hash),
       kOldProgram,
       false,
       0,
       "go",
       kProgram,
       {"/files/vidora"},
       false,
       {"[INFO] Hash mismatch. Local: " + md5_of(kOldProgram) + ", Cloud: " + good +
            ". Re-downloading...",
        "[INFO] Download success."}},
      {"download with the wrong digest: no file left",
       go(R"(,"goHash":")" + wrong + "\""),
       std::nullopt,
       false,
       0,
       "go",
       std::nullopt,
       {"/files/vidora"},
       false,
       {"[ERROR] Download failed."}},
      {"404 page: saved, fails its digest, deleted; the outdated program goes too",
       R"({"webrtcMode":"go","goUrl":")" + url("/files/gone") + "\"" + hash + "}",
       kOldProgram,
       false,
       0,
       "go",
       std::nullopt,
       {"/files/gone"},
       false,
       {"[ERROR] Download failed."}},
      {"server down: no file",
       R"({"webrtcMode":"go","goUrl":")" + down_url + "\"" + hash + "}",
       std::nullopt,
       false,
       0,
       "go",
       std::nullopt,
       {},
       false,
       {"[ERROR] Download failed: ", "[ERROR] Download failed."}},
      {"plain HTTP link: refused",
       R"({"webrtcMode":"go","goUrl":"http://)" + server.host() + "/files/vidora\"" + hash + "}",
       std::nullopt,
       false,
       0,
       "go",
       std::nullopt,
       {},
       false,
       {"[ERROR] Download failed: "}},
      {"no digest, program present: left in place",
       go(""),
       kOldProgram,
       false,
       0,
       "go",
       kOldProgram,
       {},
       false,
       {"[WARN] goHash is missing, skipping hash check"}},
      {"no digest, program missing: nothing unchecked is fetched",
       go(""),
       std::nullopt,
       false,
       0,
       "go",
       std::nullopt,
       {},
       false,
       {"[ERROR] goHash is missing, download refused"}},
      {"goUrl missing",
       R"({"webrtcMode":"go","goHash":")" + good + "\"}",
       std::nullopt,
       false,
       -1,
       "go",
       std::nullopt,
       {},
       false,
       {"[ERROR] goUrl is missing"}},
      {"pythonUrl empty: no archive step",
       go(hash + R"(,"pythonUrl":"","pythonHash":"x")"),
       kProgram,
       false,
       0,
       "go",
       kProgram,
       {},
       false,
       {}},
      {"archive missing: downloaded and unpacked",
       go(hash + py),
       kProgram,
       false,
       0,
       "go",
       kProgram,
       {"/files/video_proxy.7z"},
       true,
       {"[INFO] video_proxy.7z not found, need download.", "[INFO] Downloading 7z from: " + py_url,
        "[INFO] Download 7z success. Preparing to extract...", "[INFO] Extraction success."}},
      {"archive current: no download, no extraction",
       go(hash + py),
       kProgram,
       true,
       0,
       "go",
       kProgram,
       {},
       false,
       {}},
      {"archive present without a digest",
       go(hash + R"(,"pythonUrl":")" + py_url + "\""),
       kProgram,
       true,
       0,
       "go",
       kProgram,
       {},
       false,
       {"[WARN] goHash missing for 7z check"}},
      {"archive with the wrong digest: no archive, nothing unpacked",
       go(hash + R"(,"pythonUrl":")" + py_url + R"(","pythonHash":")" + wrong + "\""),
       kProgram,
       false,
       0,
       "go",
       kProgram,
       {"/files/video_proxy.7z"},
       false,
       {"[ERROR] Download 7z failed."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    go_deploy_reset();
    // Removes what the previous row deployed; a program or an unpacked script left over would
    // change which downloads this row needs.
    fs::remove_all(dir());
    if (c.program_before) rctest::write_file(program(), *c.program_before);
    if (c.archive_before) rctest::write_file(archive_path(), archive);
    set_document(with_more(c.more));
    // Log and request list grow over all rows, so both positions are noted to judge this row by
    // its own output only.
    const std::size_t log_from = log().size();
    const std::size_t req_from = server.requests().size();

    EXPECT_EQ(go_deploy_check_and_update(), c.result);

    EXPECT_EQ(go_deploy_webrtc_mode(), c.mode);
    const auto got = rctest::read_file(program());
    EXPECT_EQ(got, c.program_after);
    if (c.program_after) {
      // Also holds for a program that was already there and not downloaded, so the check sets the
      // mode itself and does not rely on the download step.
      EXPECT_EQ(mode_of(program()), 0755u);
    }
    // The .part names must be gone after success and failure alike, so an unfinished download is
    // not left beside the real file.
    EXPECT_FALSE(rctest::file_exists(program() + ".part"));
    EXPECT_FALSE(rctest::file_exists(archive_path() + ".part"));
    std::vector<std::string> fetched = targets_since(req_from);
    // Erasing the first element of an empty vector is undefined, so a check that never asked for
    // the configuration has to stop the test here.
    ASSERT_FALSE(fetched.empty());
    fetched.erase(fetched.begin());  // the configuration document
    EXPECT_EQ(fetched, c.fetched);
    // In the row with a current archive nothing is unpacked, so the script stays absent:
    // extraction follows a download and not the mere presence of the archive.
    EXPECT_EQ(rctest::read_file(extracted()),
              c.extracted ? std::optional<std::string>(kProxyScript) : std::nullopt);
    const std::string text = log().substr(log_from);
    for (const auto& line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    // The directory was deleted above, so the check creates it again with open permissions and the
    // sticky bit, even for modes that deploy nothing.
    EXPECT_EQ(mode_of(dir()), 01777u);
  }
}

// The archive is downloaded and matches its digest, and only then does unpacking fail. The check
// still returns 0 because the program itself is in place.
TEST_F(DeployTest, WrongArchivePasswordFailsTheExtractionAndIsNotLogged) {
  settings_set("maintenance", "archive_password", "not-the-pw!");
  const std::string more = R"({"webrtcMode":"go","goUrl":")" + url("/files/vidora") +
                           R"(","goHash":")" + md5_of(kProgram) + R"(","pythonUrl":")" +
                           url("/files/video_proxy.7z") + R"(","pythonHash":")" + md5_of(archive) +
                           "\"}";
  set_document(with_more(more));
  EXPECT_EQ(go_deploy_check_and_update(), 0);
  // 7-Zip ends with status 2 on a fatal error, and that status is passed on to the log.
  EXPECT_TRUE(logged("[ERROR] Extraction failed with code: 2"));
  EXPECT_FALSE(rctest::file_exists(extracted()));
  EXPECT_FALSE(logged("not-the-pw!"));
  // The archive itself is current: the next start does not unpack it again.
  EXPECT_EQ(rctest::read_file(archive_path()), archive);
}

TEST_F(DeployTest, MissingToolsAreInstalledWithThePackageManager) {
  const std::string more = R"({"webrtcMode":"go","goUrl":")" + url("/files/vidora") +
                           R"(","goHash":")" + md5_of(kProgram) + R"(","pythonUrl":")" +
                           url("/files/video_proxy.7z") + R"(","pythonHash":")" + md5_of(archive) +
                           "\"}";
  set_document(with_more(more));
  // A board with neither pip3 nor 7-Zip; apt-get and sudo are stand-ins.
  path_only(root / "/bare-bin", {"sudo", "apt-get"});
  EXPECT_EQ(go_deploy_check_and_update(), 0);
  EXPECT_TRUE(logged("[INFO] pip3 not found. Installing python3-pip..."));
  EXPECT_TRUE(logged("[INFO] python3-pip installation completed successfully."));
  EXPECT_TRUE(logged("[INFO] 7z not found. Installing p7zip-full..."));
  EXPECT_TRUE(logged("[INFO] p7zip-full installation completed successfully."));
  // The stand-in installed nothing, so the extraction cannot run.
  EXPECT_TRUE(logged("[ERROR] Extraction failed with code: "));
  const std::vector<std::string> want = {"sudo apt-get update",
                                         "apt-get update",
                                         "sudo apt-get install -y python3-pip",
                                         "apt-get install -y python3-pip",
                                         "sudo apt-get update",
                                         "apt-get update",
                                         "sudo apt-get install -y p7zip-full",
                                         "apt-get install -y p7zip-full"};
  // Compares the whole list, so order and number of calls count. Each command appears twice, once
  // as seen by sudo and once as run by it, and each package gets its own update before its
  // install.
  EXPECT_EQ(tools.calls(), want);
}

TEST_F(DeployTest, AFailedInstallIsLoggedWithItsStatusAndTheCheckGoesOn) {
  set_document(with_more(R"({"webrtcMode":"go","goUrl":")" + url("/files/vidora") +
                         R"(","goHash":")" + md5_of(kProgram) + "\"}"));
  // This document names no archive, yet pip3 is still looked for: that step does not depend on
  // pythonUrl.
  path_only(root / "/bare-bin", {"sudo", "apt-get"});
  // Status 100 has to reach the log unchanged, and the program is downloaded all the same.
  tools.answer("apt-get", "", 100);
  EXPECT_EQ(go_deploy_check_and_update(), 0);
  EXPECT_TRUE(logged("[ERROR] Failed to install python3-pip, return code: 100"));
  EXPECT_EQ(rctest::read_file(program()), std::optional<std::string>(kProgram));
}

TEST_F(DeployTest, UnusableConfigurationsEndTheCheck) {
  const struct {
    // A null logged entry means that the row expects no particular message; the result and the
    // mode are still checked.
    const char* what;
    std::string body;
    const char* logged;
  } cases[] = {
      {"not JSON", "<html>502 Bad Gateway</html>", "[ERROR] JSON Parse Error"},
      {"no data", R"({"code":200,"message":"ok"})", nullptr},
      {"no moreInfo", R"({"code":200,"data":{"mqtt":[]}})", "[WARN] moreInfo is null"},
      {"webrtcMode not text", with_more(R"({"webrtcMode":1})"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_document(c.body);
    EXPECT_EQ(go_deploy_check_and_update(), -1);
    // The mode must be usable even when no configuration was, so it reads web here.
    EXPECT_EQ(go_deploy_webrtc_mode(), "web");
    if (c.logged != nullptr) {
      EXPECT_TRUE(logged(c.logged));
    }
  }

  SCOPED_TRACE("service down");
  // Points the check at a port without a listener, so the transfer fails before there is any
  // document to parse.
  settings_set("cloud", "config_host", "127.0.0.1:" + std::to_string(rctest::free_tcp_port()));
  EXPECT_EQ(go_deploy_check_and_update(), -1);
  EXPECT_TRUE(logged("[ERROR] curl_easy_perform() failed: "));

  SCOPED_TRACE("no service configured");
  const int before = server.connections();
  settings_set("cloud", "config_host", "");
  EXPECT_EQ(go_deploy_check_and_update(), -1);
  // An unchanged count shows that the check gave up before contacting the server, whereas the case
  // above fails while connecting.
  EXPECT_EQ(server.connections(), before);
}

TEST_F(DeployTest, AStalledServiceIsGivenUp) {
  // Lowered so that the test ends soon. A stalled transfer is then reported with the same log line
  // and result as a refused connection.
  settings_set("maintenance", "stall_seconds", "1");
  server.set_mode(rctest::https_server::mode::silent);
  EXPECT_EQ(go_deploy_check_and_update(), -1);
  EXPECT_TRUE(logged("[ERROR] curl_easy_perform() failed: "));
}

TEST_F(DeployTest, DownloadSavesAnyBodyAndLeavesNoFileOnFailure) {
  const std::string target = root / "/dl/file";
  fs::create_directories(root / "/dl");
  // The status is not examined: an error page is a body like any other.
  EXPECT_EQ(download_file(url("/files/gone"), target), 0);
  EXPECT_EQ(rctest::read_file(target), std::optional<std::string>(kNotFound));

  // The target still holds the page saved above, and the failed transfer removes it. A caller that
  // downloads over an existing file therefore loses the old content on failure.
  EXPECT_EQ(
      download_file("https://127.0.0.1:" + std::to_string(rctest::free_tcp_port()) + "/x", target),
      -1);
  EXPECT_FALSE(rctest::file_exists(target));

  // Missing parent directories are not created, so the caller has to make them first, as this test
  // does for its own target.
  EXPECT_EQ(download_file(url("/files/vidora"), root / "/no/such/dir/file"), -1);
  EXPECT_TRUE(logged("[ERROR] Failed to open file for writing: "));
}

// A body past the download limit is stopped there and leaves no file,
// whether its server declared the length or sends until it closes; one
// within the limit is saved whole.
TEST_F(DeployTest, DownloadsStopPastTheLimit) {
  EXPECT_EQ(settings_int("maintenance", "download_max_bytes"), 536870912);
  settings_set("maintenance", "download_max_bytes", "100000");
  const std::string big(3 << 20, 'x');
  server.set_handler([&big](const http_request& r) {
    http_reply reply{200, r.target == "/small" ? std::string(100000, 's') : big,
                     "application/octet-stream"};
    reply.declare_length = r.target != "/undeclared";
    return reply;
  });
  const std::string target = root / "/dl/file";
  fs::create_directories(root / "/dl");
  for (const char* path : {"/declared", "/undeclared"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(download_file(url(path), target), -1);
    EXPECT_FALSE(rctest::file_exists(target));
  }
  EXPECT_TRUE(logged("[ERROR] Download failed: larger than the download limit of 100000 bytes"));
  EXPECT_EQ(download_file(url("/small"), target), 0);
  EXPECT_EQ(rctest::read_file(target).value_or("").size(), 100000u);
}

// The sizes sit around a block of 4096 bytes: nothing at all, less than one block, exactly one,
// and 3 * 4096 + 17 = 12305 with a tail of 17. Dropping the last partial read or handling the
// exact boundary wrongly would change a digest.
TEST_F(DeployTest, DigestsAreLowercaseHexOverTheWholeFile) {
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"short", "abc"},
      {"one block exactly", std::string(4096, 'x')},
      {"several blocks and a tail", std::string(3 * 4096 + 17, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string f = root / "/digest-me";
    rctest::write_file(f, c.content);
    std::string out;
    ASSERT_EQ(calculate_file_hash(f, out), 0);
    EXPECT_EQ(out, md5_of(c.content));
  }
  std::string out;
  // A file that cannot be opened gives -1, which keeps it distinct from an empty file, whose
  // digest is valid.
  EXPECT_EQ(calculate_file_hash(root / "/absent", out), -1);
}

}  // namespace
