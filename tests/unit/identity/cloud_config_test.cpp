// The configuration document from a real local HTTPS service with a test CA.
#include <atomic>
#include <filesystem>

#include "identity/http_config_mqtt.h"
#include "identity/testing.h"
#include "platform/clock.h"
#include "tests/unit/identity/identity_fixture.h"

namespace {

using rctest::http_reply;
using rctest::http_request;
using rctest::https_server;

// The defaults differ from the hosts in the served documents and from preset(), so a check can
// tell which source a value came from.
constexpr const char* kDefaultBroker = "broker.default.test";
constexpr const char* kDefaultClient = "https://viewer.default.test/client";

// The members are public because the cases of LanguageOnlyFetch reach answer() and server through
// a reference to this class, from lambdas that are not members of it.
class CloudConfigTest : public IdentityTest {
 public:
  // The server is a member and already exists here, so its address can go into the settings. The
  // number file has to be written before start_identity(), as the requests carry the number from
  // it.
  void SetUp() override {
    IdentityTest::SetUp();
    settings_set("cloud", "config_host", server.host());
    settings_set("cloud", "ca_file", ca.ca_file);
    settings_set("cloud", "default_web_client", kDefaultClient);
    settings_set("mqtt", "default_host", kDefaultBroker);
    write_number("RC020300000001\n");
    start_identity();
  }
  // The body is captured by value because the handler is called long after this function has
  // returned. The HTTP status stays 200; a code of 500 in a test lives inside the JSON document.
  void answer(const std::string& body) {
    server.set_handler([body](const http_request&) { return http_reply{200, body}; });
  }
  // A configuration that no case's document produces.
  static void preset() {
    // The configuration is a global that outlives each case. After this, pre.example in a result
    // means that the fetch left the field alone, while an empty list means that it was cleared.
    // The region is not preset.
    auto* c = g_mqtt_cam_config_t;
    for (auto& h : c->mqtt_hosts) h.clear();
    c->mqtt_hosts[0] = "pre.example";
    c->mqtt_count = 1;
    c->video_url = "https://pre.example/?dev=";
  }
  // Copies the entries that mqtt_count covers, so whatever stays in the slots behind the count
  // does not affect a comparison.
  static std::vector<std::string> hosts() {
    return {g_mqtt_cam_config_t->mqtt_hosts,
            g_mqtt_cam_config_t->mqtt_hosts + g_mqtt_cam_config_t->mqtt_count};
  }

  // The order of these two members matters: the server is built from the CA, so the CA must be
  // declared first. The server has no handler until a test calls answer().
  rctest::test_ca ca{root.path() + "/ca"};
  https_server server{ca, nullptr};
};

// One served document and the configuration it must lead to, given the values from preset().
struct document_case {
  const char* what;
  std::string body;
  std::vector<std::string> hosts;
  std::string video_url;
  std::string region;  // the region code handed on; empty: none
  const char* logged;  // nullptr: nothing to look for
};

TEST_F(CloudConfigTest, DocumentsAreAppliedAsTheServiceMeantThem) {
  // Builds the inside of a JSON array, "b1.test","b2.test" and so on up to b12, and next to it the
  // list of the first ten, which is all that the configuration takes.
  std::string twelve;
  std::vector<std::string> ten;
  for (int i = 1; i <= 12; ++i) {
    twelve += (i > 1 ? ",\"" : "\"") + ("b" + std::to_string(i) + ".test") + "\"";
    if (i <= 10) ten.push_back("b" + std::to_string(i) + ".test");
  }
  // Both texts exceed their limits: 300 characters against 255 for a host, and 15 + 600 = 615
  // against 511 for the address.
  const std::string long_host(300, 'h');
  const std::string long_url = "https://v.test/" + std::string(600, 'u');
  const std::string defaults_url = std::string(kDefaultClient) + "?dev=";
  // Some neighbouring cases differ in one detail. Code 500 leads to the defaults only when a
  // message comes with it. An empty broker array empties the list, but a broker value that is no
  // array keeps the old one. A missing or empty language becomes CN, and any other text is handed
  // on as it came, in its own letter case.
  const document_case cases[] = {
      {"mixed broker array",
       R"({"code":200,"message":"ok","data":{"mqtt":["a.test","b.test",7,"c.test"],)"
       R"("videoUrlForDevice":"https://v.test/view?dev=","moreInfo":{"language":"en"}}})",
       {"a.test", "b.test", "c.test"},
       "https://v.test/view?dev=",
       "en",
       nullptr},
      {"twelve brokers: the first ten",
       R"({"code":200,"data":{"mqtt":[)" + twelve + R"(],"moreInfo":{"language":"CN"}}})", ten,
       "https://pre.example/?dev=", "CN", nullptr},
      {"code 500 with a message: defaults",
       R"({"code":500,"message":"device unknown","data":{"mqtt":["x.test"]}})",
       {kDefaultBroker},
       defaults_url,
       "",
       "[ERROR] code error"},
      {"code 500 without a message: the data still counts",
       R"({"code":500,"data":{"mqtt":["x.test"],"videoUrlForDevice":"https://x.test/?dev="}})",
       {"x.test"},
       "https://x.test/?dev=",
       "CN",
       nullptr},
      {"empty broker array",
       R"({"code":200,"data":{"mqtt":[]}})",
       {},
       "https://pre.example/?dev=",
       "CN",
       nullptr},
      {"broker list that is no array",
       R"({"code":200,"data":{"mqtt":"a.test"}})",
       {"pre.example"},
       "https://pre.example/?dev=",
       "CN",
       nullptr},
      {"long host and address are cut",
       R"({"code":200,"data":{"mqtt":[")" + long_host + R"("],"videoUrlForDevice":")" + long_url +
           R"("}})",
       {long_host.substr(0, 255)},
       long_url.substr(0, 511),
       "CN",
       nullptr},
      {"unknown region language",
       R"({"code":200,"data":{"moreInfo":{"language":"ja"}}})",
       {"pre.example"},
       "https://pre.example/?dev=",
       "ja",
       nullptr},
      {"region ZH",
       R"({"code":200,"data":{"moreInfo":{"language":"ZH"}}})",
       {"pre.example"},
       "https://pre.example/?dev=",
       "ZH",
       nullptr},
      {"region cn",
       R"({"code":200,"data":{"moreInfo":{"language":"cn"}}})",
       {"pre.example"},
       "https://pre.example/?dev=",
       "cn",
       nullptr},
      {"empty region language",
       R"({"code":200,"data":{"moreInfo":{"language":""}}})",
       {"pre.example"},
       "https://pre.example/?dev=",
       "CN",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a fresh preset, a field that this document leaves alone would still show the
    // previous case's result.
    preset();
    answer(c.body);
    // The result is 0 for every case, code 500 included: the service did answer, and the caller
    // has a usable configuration.
    EXPECT_EQ(http_mqtt_video_init(), 0);
    EXPECT_EQ(hosts(), c.hosts);
    EXPECT_EQ(g_mqtt_cam_config_t->video_url, c.video_url);
    EXPECT_EQ(g_mqtt_cam_config_t->region_language, c.region);
    if (c.logged != nullptr) {
      EXPECT_TRUE(logged(c.logged)) << c.logged;
    }
  }
}

// A body that is no configuration (a proxy's error page, an empty body, a
// redirect page, a document cut short or without its data) counts as a
// failed fetch: the defaults are written and the service is asked again;
// after the third such answer the agent goes on with the defaults. No
// region code is handed on.
TEST_F(CloudConfigTest, ABodyThatIsNoConfigurationMeansTheDefaults) {
  const std::string defaults_url = std::string(kDefaultClient) + "?dev=";
  const std::pair<const char*, const char*> bodies[] = {
      {"502 page", "<html><body><h1>502 Bad Gateway</h1></body></html>"},
      {"empty", ""},
      {"redirect page",
       "<html><head><meta http-equiv=\"refresh\" content=\"0; url=/login\"></head></html>"},
      {"cut short", R"({"code":200,"data":{"mqtt":["a.te)"},
      {"no data", R"({"code":200,"message":"ok"})"},
      {"no object", R"(["a.test"])"},
  };
  for (const auto& [what, body] : bodies) {
    SCOPED_TRACE(what);
    preset();
    answer(body);
    // The server counts connections over the whole test, so each body is judged by the difference.
    const int before = server.connections();
    const std::size_t warned = log_count("[WARN] 配置文档无效，使用默认配置");
    // The result is 0 although the defaults were taken. The transport failures further down return
    // -1.
    EXPECT_EQ(http_mqtt_video_init(), 0);
    EXPECT_EQ(server.connections() - before, 3);
    EXPECT_EQ(hosts(), std::vector<std::string>{kDefaultBroker});
    EXPECT_EQ(g_mqtt_cam_config_t->video_url, defaults_url);
    EXPECT_EQ(g_mqtt_cam_config_t->region_language, "");
    // One warning for the whole call, not one for each of the three attempts.
    EXPECT_EQ(log_count("[WARN] 配置文档无效，使用默认配置"), warned + 1);
  }
  EXPECT_TRUE(logged("[ERROR] JSON parse error"));
  EXPECT_TRUE(logged("[ERROR] 配置文档不完整"));
  // A usable answer on the second attempt is taken.
  preset();
  // The counter is atomic because the handler answers from another thread while this one is
  // blocked in the fetch.
  std::atomic<int> asked{0};
  server.set_handler([&asked](const http_request&) {
    return http_reply{200, ++asked == 1
                               ? std::string("<html>502</html>")
                               : std::string(R"({"code":200,"data":{"mqtt":["b.test"]}})")};
  });
  EXPECT_EQ(http_mqtt_video_init(), 0);
  // The second answer is usable, so the third attempt must not take place.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(hosts(), std::vector<std::string>{"b.test"});
}

// A document that does not parse is reported with the text where parsing
// stopped: escaped, so the service's bytes never reach the journal raw.
TEST_F(CloudConfigTest, AnUnparsableDocumentIsReportedEscaped) {
  ::testing::internal::CaptureStderr();
  // The string value is never closed, so parsing must fail. It also carries a terminal escape
  // sequence, a line break followed by text that could pass for a log line of its own, and a byte
  // that is not valid UTF-8.
  EXPECT_EQ(parse_device_config("{\"code\":200,\"data\":\"\x1b[2J\nforged line\xff"), -1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("JSON 解析失败"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  // The line break is looked for together with the text behind it, because a log line may well end
  // in a line break of its own.
  EXPECT_EQ(err.find("\nforged line"), std::string::npos) << err;
  EXPECT_EQ(err.find('\xff'), std::string::npos) << err;
}

TEST_F(CloudConfigTest, MissingMoreInfoMeansChinese) {
  preset();
  // The document has brokers but no moreInfo. The region then has to be filled in with CN and not
  // left empty.
  answer(R"({"code":200,"data":{"mqtt":["a.test"]}})");
  EXPECT_EQ(http_mqtt_video_init(), 0);
  EXPECT_EQ(g_mqtt_cam_config_t->region_language, "CN");
}

TEST_F(CloudConfigTest, AsksForThisDeviceOverVerifiedHttps) {
  answer(rctest::config_document({"a.test"}, "https://v.test/?dev="));
  ASSERT_EQ(http_mqtt_video_init(), 0);
  const auto reqs = server.requests();
  // An assertion rather than an expectation, because the lines below index the first request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The number file ends in a line break, which must not reach the query.
  EXPECT_EQ(reqs[0].target, "/device/getConfig?deviceNo=RC020300000001");
  EXPECT_EQ(reqs[0].headers.at("user-agent"), "libcurl-agent/1.0");
  EXPECT_TRUE(logged("[INFO] http_mqtt_video_init success"));
}

TEST_F(CloudConfigTest, TheFallbackIdentityAsksWithTheFallbackNumber) {
  // SetUp() has already started the identity with a usable number, so it is reset before the new
  // number is written and read.
  device_identity_reset();
  write_number("RC099900000001\n");
  start_identity();
  answer(rctest::config_document({"a.test"}, "https://v.test/?dev="));
  ASSERT_EQ(http_mqtt_video_init(), 0);
  ASSERT_EQ(server.requests().size(), 1u);
  // The request carries the fallback number and not the one in the file.
  EXPECT_EQ(server.requests()[0].target, "/device/getConfig?deviceNo=00000000000000");
}

TEST_F(CloudConfigTest, TransportFailuresWriteTheDefaultsAfterThreeAttempts) {
  const std::string defaults_url = std::string(kDefaultClient) + "?dev=";
  {
    SCOPED_TRACE("connections dropped");
    preset();
    server.set_mode(https_server::mode::drop);
    EXPECT_EQ(http_mqtt_video_init(), -1);
    // The server is new for this test, so the plain count equals the number of attempts.
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(hosts(), std::vector<std::string>{kDefaultBroker});
    EXPECT_EQ(g_mqtt_cam_config_t->video_url, defaults_url);
    EXPECT_TRUE(logged("[ERROR] curl_easy_perform() failed"));
    EXPECT_TRUE(logged("[ERROR] http_mqtt_video_init failure"));
  }
  {
    SCOPED_TRACE("service down");
    preset();
    // Points the agent at a local port picked as free, so that the connection is refused instead
    // of being accepted and dropped as above.
    settings_set("cloud", "config_host", "127.0.0.1:" + std::to_string(rctest::free_tcp_port()));
    EXPECT_EQ(http_mqtt_video_init(), -1);
    EXPECT_EQ(hosts(), std::vector<std::string>{kDefaultBroker});
    EXPECT_EQ(g_mqtt_cam_config_t->video_url, defaults_url);
  }
}

TEST_F(CloudConfigTest, NoServiceSetMeansTheDefaultsWithoutARequest) {
  preset();
  settings_set("cloud", "config_host", "");
  EXPECT_EQ(http_mqtt_video_init(), -1);
  EXPECT_EQ(hosts(), std::vector<std::string>{kDefaultBroker});
  EXPECT_EQ(g_mqtt_cam_config_t->video_url, std::string(kDefaultClient) + "?dev=");
  EXPECT_EQ(log_count("[WARN] cloud.config_host 未设置，使用默认配置"), 1u);
  EXPECT_FALSE(logged("curl_easy_perform() failed"));
  // A marker that the fetch must leave in place: on failure the caller keeps the region it had.
  std::string region = "untouched";
  EXPECT_EQ(device_fetch_region_language(region), -1);
  EXPECT_EQ(region, "untouched");
  EXPECT_TRUE(logged("[WARN] getConfig 请求失败: cloud.config_host 未设置"));
  // The server is running and would have counted any attempt, so zero shows that neither call used
  // the network.
  EXPECT_EQ(server.connections(), 0);
}

// A service that takes the connection and then never answers (before TLS
// or after the request) costs one attempt within the time limits, and the
// agent goes on with the defaults instead of hanging at start-up.
TEST_F(CloudConfigTest, AServiceThatAcceptsAndStaysSilentLeavesTheDefaultsWithinTheLimits) {
  // Pins the built-in limits before they are shortened to keep the test quick.
  EXPECT_EQ(settings_int("cloud", "connect_timeout_s"), 10);
  EXPECT_EQ(settings_int("cloud", "request_timeout_s"), 30);
  settings_set("cloud", "connect_timeout_s", "1");
  settings_set("cloud", "request_timeout_s", "2");
  const std::string defaults_url = std::string(kDefaultClient) + "?dev=";
  // The hang mode is ended by the connect limit of 1 s, as the TLS handshake never completes. The
  // silent mode takes the request and is ended by the request limit of 2 s.
  const std::pair<https_server::mode, long long> limits[] = {
      {https_server::mode::hang, 1000},
      {https_server::mode::silent, 2000},
  };
  int connections = 0;
  for (const auto& [mode, limit_ms] : limits) {
    SCOPED_TRACE(limit_ms);
    preset();
    server.set_mode(mode);
    const std::size_t warned = log_count("[WARN] 配置服务无应答，使用默认配置");
    const auto start = clock_mono_ms();
    EXPECT_EQ(http_mqtt_video_init(), 0);
    const auto took = clock_mono_ms() - start;
    // The lower bound, with 100 ms of tolerance, shows that the limit ended the wait and not an
    // early error. The upper bound is generous to allow for a slow machine.
    EXPECT_GE(took, limit_ms - 100);
    EXPECT_LT(took, limit_ms + 10000);
    // The count runs on across both modes. One more per round means that a time-out is not
    // retried, unlike a dropped connection, which gets three attempts.
    EXPECT_EQ(server.connections(), ++connections);  // one attempt
    EXPECT_EQ(hosts(), std::vector<std::string>{kDefaultBroker});
    EXPECT_EQ(g_mqtt_cam_config_t->video_url, defaults_url);
    EXPECT_EQ(log_count("[WARN] 配置服务无应答，使用默认配置"), warned + 1);
  }
}

TEST_F(CloudConfigTest, AServerTheCaDidNotSignIsRefused) {
  // The impostor's certificate comes from a second CA, while the ca_file setting still names the
  // first. It offers a well-formed document, so the refusal can only come from the certificate
  // check.
  rctest::test_ca other(root.path() + "/other-ca");
  https_server impostor(other, [](const http_request&) {
    return http_reply{200, rctest::config_document({"evil.test"}, "https://evil.test/?dev=")};
  });
  settings_set("cloud", "config_host", impostor.host());
  preset();
  EXPECT_EQ(http_mqtt_video_init(), -1);
  EXPECT_EQ(hosts(), std::vector<std::string>{kDefaultBroker});
  // The handshake fails before any HTTP is sent, so the impostor does not even learn the device
  // number in the query.
  EXPECT_TRUE(impostor.requests().empty());
}

TEST_F(CloudConfigTest, DefaultWebClientAlwaysEndsInTheDeviceParameter) {
  // One address lacks the parameter and the other already has it. Both must give the same result,
  // so it is added when missing and not added twice.
  for (const std::string client : {"https://c.test/x", "https://c.test/x?dev="}) {
    settings_set("cloud", "default_web_client", client);
    device_config_write_defaults();
    EXPECT_EQ(g_mqtt_cam_config_t->video_url, "https://c.test/x?dev=");
  }
}

// One run of the fetch that asks for the language alone. The arrange function gets the fixture and
// sets the server's answer or its mode.
struct language_fetch_case {
  const char* what;
  std::function<void(CloudConfigTest&)> arrange;
  int result;
  std::string region;  // "untouched": left as it was
  const char* logged;  // nullptr: nothing to look for
};

TEST_F(CloudConfigTest, LanguageOnlyFetch) {
  // This fetch is stricter about the code than the full one: a document without a code fails here.
  // Each failure returns -1 and leaves the caller's text as it was.
  const language_fetch_case cases[] = {
      {"English", [](CloudConfigTest& t) { t.answer(rctest::config_document({}, "", "EN")); }, 0,
       "EN", nullptr},
      {"no language: Chinese", [](CloudConfigTest& t) { t.answer(R"({"code":200,"data":{}})"); }, 0,
       "CN", nullptr},
      {"service error",
       [](CloudConfigTest& t) { t.answer(R"({"code":500,"message":"x","data":{}})"); }, -1,
       "untouched", "[WARN] getConfig 返回码异常"},
      {"code missing", [](CloudConfigTest& t) { t.answer(R"({"data":{}})"); }, -1, "untouched",
       "[WARN] getConfig 返回码异常"},
      {"not JSON", [](CloudConfigTest& t) { t.answer("nope"); }, -1, "untouched",
       "[WARN] getConfig JSON 解析失败"},
      {"service down", [](CloudConfigTest& t) { t.server.set_mode(https_server::mode::drop); }, -1,
       "untouched", "[WARN] getConfig 请求失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string region = "untouched";
    // Goes back to normal answers before arrange runs; the other way round it would undo the drop
    // mode that a case sets.
    server.set_mode(https_server::mode::answer);
    c.arrange(*this);
    EXPECT_EQ(device_fetch_region_language(region), c.result);
    EXPECT_EQ(region, c.region);
    if (c.logged != nullptr) {
      EXPECT_TRUE(logged(c.logged)) << c.logged;
    }
  }
}

TEST_F(CloudConfigTest, LanguageOnlyFetchGivesUpOnAServerThatNeverAnswers) {
  // Five seconds to get connected (TLS included), eight for the whole fetch.
  const std::pair<https_server::mode, long long> limits[] = {
      {https_server::mode::hang, 5000},
      {https_server::mode::silent, 8000},
  };
  for (const auto& [mode, limit_ms] : limits) {
    SCOPED_TRACE(limit_ms);
    server.set_mode(mode);
    const auto start = clock_mono_ms();
    std::string region;
    EXPECT_EQ(device_fetch_region_language(region), -1);
    const auto took = clock_mono_ms() - start;
    // Checks that the wait lasted for its limit, less 100 ms of tolerance; an immediate failure
    // would also return -1 but would not show that the limit works.
    EXPECT_GE(took, limit_ms - 100);
    EXPECT_LT(took, limit_ms + 15000);
    EXPECT_TRUE(logged("[WARN] getConfig 请求失败: "));
  }
}

}  // namespace
