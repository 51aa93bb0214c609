// The signaling client against the loopback server: what reaches the peer
// session, when, and what goes out.
#include <algorithm>

#include "streaming/app_state.h"
#include "tests/unit/streaming/push_fixture.h"

namespace {

// Wraps an SDP text in an offer message. The text is pasted in unescaped, so it must hold no
// quote, backslash or control character, or the frame stops being valid JSON.
std::string offer(const std::string& sdp) {
  return R"({"type":"offer","sdp":")" + sdp + R"("})";
}

// Keeps the order of the handovers, so comparing the result with a list checks content, order and
// count in one go.
std::vector<std::string> args(const std::vector<RtcHandover>& handovers) {
  std::vector<std::string> out;
  for (const auto& h : handovers) out.push_back(h.arg);
  return out;
}

// The greeting is switched off before the start, so the client connects but has no member id until
// the test sends one. Offers that come in that gap must not reach the peer session; the id then
// releases the last one held.
TEST_F(PushTest, OffersBeforeTheIdAreHeldAndTheLatestApplied) {
  server->set_greeting(false);
  ASSERT_TRUE(start());
  ASSERT_TRUE(rctest::wait_until([&] { return server->connections() == 1; }, 10000));
  ASSERT_TRUE(wait_log("webrtcpush: WebSocket connected", 5000));
  server->send(offer("v=0 first"));
  server->send(offer("v=0 second"));
  // Both offers have to be logged as held before the next check, otherwise finding no handover
  // could just mean that they were not read yet.
  ASSERT_TRUE(wait_count("webrtcpush: phone offer held (awaiting memberId)", 2, 5000));
  EXPECT_TRUE(calls("offer").empty());
  server->send(R"({"type":"id","message":7})");
  ASSERT_TRUE(wait_calls("offer", 1, 5000));
  // A later offer proves nothing else was pending.
  server->send(offer("v=0 third"));
  ASSERT_TRUE(wait_calls("offer", 2, 5000));
  EXPECT_EQ(args(calls("offer")), (std::vector<std::string>{"v=0 second", "v=0 third"}));
  EXPECT_TRUE(logged("webrtcpush: signaling memberId=7"));
  EXPECT_TRUE(logged("webrtcpush: applying phone offer (libdatachannel)"));
}

// Three offers sent together must end as one handover carrying the last SDP. The fourth offer,
// sent once that handover is seen, shows that the debounce applies later offers too and that
// neither "v=0 a" nor "v=0 b" was still waiting.
TEST_F(PushTest, ABurstOfOffersAppliesOnlyTheLastAfterTheDebounce) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  const auto before = clock_mono_ms();
  server->send_all({offer("v=0 a"), offer("v=0 b"), offer("v=0 c")});
  ASSERT_TRUE(wait_calls("offer", 1, 5000));
  const auto applied = calls("offer").front().mono_ms;
  // The start time is taken before sending, so the measured span can't be shorter than the 40 ms
  // debounce. The extra 3000 ms only makes room for a loaded machine.
  EXPECT_GE(applied - before, 40);
  EXPECT_LT(applied - before, 40 + 3000);
  // The line gives the size of the SDP, not of the whole message: "v=0 a", "v=0 b" and "v=0 c" are
  // 5 bytes each, so all three offers log the same text.
  EXPECT_EQ(count("webrtcpush: phone offer received (5 bytes), debouncing"), 3);
  server->send(offer("v=0 d"));
  ASSERT_TRUE(wait_calls("offer", 2, 5000));
  EXPECT_EQ(args(calls("offer")), (std::vector<std::string>{"v=0 c", "v=0 d"}));
}

// An offer that the peer session refuses is logged once and not tried again, and the socket stays
// up for the next one. The refused offer still shows among the recorded calls, which is why two
// are expected.
TEST_F(PushTest, ARejectedOfferKeepsTheConnection) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  rtc_client_stand_in_set(RtcStandInBehaviour{.offer_result = -1});
  server->send(offer("v=0 bad"));
  ASSERT_TRUE(wait_log("libdatachannel: failed to apply phone offer", 5000));
  // Success is restored only after the failure has been logged; done sooner, the bad offer could
  // still be waiting in the debounce and would then be accepted.
  rtc_client_stand_in_set(RtcStandInBehaviour{});
  // The second offer uses the nested form, with type and sdp inside "description", which must be
  // applied just like the flat one.
  server->send(R"({"description":{"type":"offer","sdp":"v=0 good"}})");
  ASSERT_TRUE(wait_calls("offer", 2, 5000));
  EXPECT_EQ(args(calls("offer")), (std::vector<std::string>{"v=0 bad", "v=0 good"}));
  EXPECT_EQ(count("libdatachannel: failed to apply phone offer"), 1);
  EXPECT_EQ(server->connections(), 1);
}

// A leave starts an 8 s grace period instead of resetting at once. The first leave is cancelled by
// an offer that comes within that time; the second is left alone and must end in exactly one
// reset.
TEST_F(PushTest, PeerLeaveIsCancelledByANewOfferElseResetsAfterTheGrace) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  server->send(offer("v=0 a"));
  ASSERT_TRUE(wait_calls("offer", 1, 5000));
  server->send(R"({"type":"leave"})");
  ASSERT_TRUE(
      wait_log("webrtcpush: peer left, defer reset 8000ms for network/device switch", 5000));
  server->send(offer("v=0 b"));
  ASSERT_TRUE(wait_log("webrtcpush: new offer cancels pending stale peer-leave reset", 5000));
  ASSERT_TRUE(wait_calls("offer", 2, 5000));

  // Taken after the first leave was cancelled and before the second is sent. A reset caused by the
  // first leave's timer would come less than 8000 ms after this point and fail the lower bound.
  const auto left = clock_mono_ms();
  server->send(R"({"type":"leave"})");
  ASSERT_TRUE(wait_calls("reset", 1, 15000));
  const auto reset = calls("reset").front().mono_ms;
  EXPECT_GE(reset - left, 8000);
  EXPECT_LT(reset - left, 8000 + 3000);
  EXPECT_TRUE(logged("webrtcpush: peer leave confirmed, release inactive libdatachannel peer"));
  // The first leave's timer was gone: it never fired, and it reset nothing.
  EXPECT_FALSE(logged("stale peer-leave reset ignored"));
  EXPECT_EQ(calls("reset").size(), 1u);
  EXPECT_EQ(rtc_client_is_active(webrtcpush_app()), 0);
}

// The reset is decided when the grace period ends, not when the leave comes: the log line awaited
// here appears only then, so the wait of 15 s has to outlast the 8 s.
TEST_F(PushTest, PeerLeaveKeepsAPeerWhoseMediaIsOpen) {
  rtc_client_stand_in_set(RtcStandInBehaviour{.media_open = true});
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  server->send(offer("v=0 a"));
  ASSERT_TRUE(wait_calls("offer", 1, 5000));
  server->send(R"({"type":"leave"})");
  ASSERT_TRUE(
      wait_log("webrtcpush: stale peer-leave reset ignored (new media already open)", 15000));
  EXPECT_TRUE(calls("reset").empty());
  EXPECT_EQ(rtc_client_is_active(webrtcpush_app()), 1);
}

// Frames on one connection are read in order, so once the sentinel candidate has been handed over,
// the leave before it has been dealt with and the missing log line means something.
TEST_F(PushTest, PeerLeaveWithoutAPeerDoesNothing) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  server->send(R"({"type":"leave"})");
  server->send(R"({"candidate":"sentinel"})");
  ASSERT_TRUE(wait_calls("ice", 1, 5000));
  EXPECT_FALSE(logged("webrtcpush: peer left"));
}

TEST_F(PushTest, RemoteCandidatesReachThePeerSession) {
  struct Case {
    const char* message;
    const char* handed;  // nullptr: nothing handed over
  };
  // A candidate given as a string is rebuilt in the order candidate, sdpMLineIndex, sdpMid,
  // usernameFragment. Other members such as memberId are dropped, and so are fields of the wrong
  // type: the "c3" case has a text index, a numeric mid and a null fragment, and keeps only the
  // candidate. A candidate given as an object passes through whole, with "extra". The types pong
  // and answer end the message, as does a nested offer without sdp, while a nested answer, a
  // description that is plain text or a numeric type leaves the candidate to be read.
  const Case cases[] = {
      {R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"0"})",
       R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"0"})"},
      {R"({"memberId":"9","candidate":"c1","sdpMid":"1","sdpMLineIndex":1,"usernameFragment":"uf"})",
       R"({"candidate":"c1","sdpMLineIndex":1,"sdpMid":"1","usernameFragment":"uf"})"},
      {R"({"candidate":{"candidate":"c2","sdpMid":"1","sdpMLineIndex":1,"extra":[1]}})",
       R"({"candidate":"c2","sdpMid":"1","sdpMLineIndex":1,"extra":[1]})"},
      {R"({"type":"candidate","candidate":"c3","sdpMLineIndex":"0","sdpMid":0,"usernameFragment":null})",
       R"({"candidate":"c3"})"},
      {R"({"candidate":5})", nullptr},
      {R"({"candidate":["c"]})", nullptr},
      {R"({"candidate":null})", nullptr},
      {R"({"type":"pong","candidate":"c4"})", nullptr},
      {R"({"type":"answer","sdp":"v=0","candidate":"c5"})", nullptr},
      {R"({"description":{"type":"answer","sdp":"v=0"},"candidate":"c6"})",
       R"({"candidate":"c6"})"},
      {R"({"description":"offer","candidate":"c7"})", R"({"candidate":"c7"})"},
      {R"({"description":{"type":"offer"},"candidate":"c8"})", nullptr},
      {R"({"type":7,"candidate":"c9","sdpMLineIndex":2})",
       R"({"candidate":"c9","sdpMLineIndex":2})"},
  };
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    server->send(c.message);
    if (c.handed != nullptr) expected.emplace_back(c.handed);
  }
  // The sentinel closes the list: when it arrives, the messages before it have been read, so a
  // candidate wrongly handed over for a nullptr case would show up in the comparison.
  server->send(R"({"candidate":"sentinel"})");
  expected.emplace_back(R"({"candidate":"sentinel"})");
  ASSERT_TRUE(wait_calls("ice", expected.size(), 5000));
  EXPECT_EQ(args(calls("ice")), expected);
  EXPECT_TRUE(calls("offer").empty());
}

// Covers frames that are valid JSON of no use, blank frames and binary frames. They must leave the
// peer session, the member id and the connection as they were, and blank text must not be logged
// as a parse error.
TEST_F(PushTest, FramesThatCarryNothingChangeNothing) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  const std::string ignored[] = {
      "null",
      "",
      "   \r\n\t ",
      " null\n",
      "[1,2]",
      "42",
      R"("text")",
      "true",
      R"({})",
      R"({"type":"answer","sdp":"v=0"})",
      R"({"type":"pong"})",
      R"({"type":"offer"})",
      R"({"type":"offer","sdp":7})",
      R"({"type":"id","message":[1]})",
      R"({"type":"id","message":1.5})",
      R"({"type":"id","message":true})",
      R"({"type":"num","message":"2"})",
      R"({"type":{"type":"offer"},"sdp":"v=0"})",
  };
  for (const auto& frame : ignored) server->send(frame);
  server->send_binary(offer("v=0 binary"));
  // The length is passed explicitly because the first byte is a NUL, which would otherwise end the
  // string and make an empty frame.
  server->send_binary(std::string("\0\xff", 2));
  server->send(offer("v=0 sentinel"));
  ASSERT_TRUE(wait_calls("offer", 1, 5000));
  EXPECT_EQ(args(calls("offer")), (std::vector<std::string>{"v=0 sentinel"}));
  EXPECT_TRUE(calls("ice").empty());
  EXPECT_FALSE(logged("JSON parse error"));
  // "1000" is the id from the greeting, so the id messages above carrying an array, a fraction and
  // a boolean did not replace it.
  EXPECT_EQ(app_state_member_id(webrtcpush_app()), std::optional<std::string>("1000"));
  EXPECT_EQ(server->connections(), 1);
}

// The cases share one connection and run in order: a form that is refused must leave the id of the
// case before. After -7 is stored, 1.5, null and an object all leave "-7". The largest signed
// 64-bit number keeps all its digits, and an empty string is stored as an id that is present but
// empty.
TEST_F(PushTest, MemberIdForms) {
  struct Case {
    const char* message;
    const char* stored;  // after the message
  };
  const Case cases[] = {
      {"42", "42"},
      {R"("abc")", "abc"},
      {"-7", "-7"},
      {"1.5", "-7"},
      {"null", "-7"},
      {R"({"id":1})", "-7"},
      {"9223372036854775807", "9223372036854775807"},
      {R"("")", ""},
  };
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  // Starts at 1 because the greeting's own id has already logged one such line.
  int lines = 1;
  for (const auto& c : cases) {
    // The case text is pasted in as raw JSON, so string cases bring their own quotes.
    server->send(std::string(R"({"type":"id","message":)") + c.message + "}");
    // Refused forms log this line as well, so waiting for one more tells that the message was
    // handled before the stored id is read.
    ASSERT_TRUE(wait_count("webrtcpush: signaling memberId=", ++lines, 5000)) << c.message;
    EXPECT_EQ(app_state_member_id(webrtcpush_app()), std::optional<std::string>(c.stored))
        << c.message;
  }
}

TEST_F(PushTest, NumberOfMembers) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  ASSERT_TRUE(wait_log("webrtcpush: waiting for phone https://phone.test/client.html?dev=", 5000));
  server->send(R"({"type":"num","message":2})");
  server->send(R"({"type":"num","message":0})");
  ASSERT_TRUE(wait_log("webrtcpush: signaling num peers=0", 5000));
  EXPECT_TRUE(logged("webrtcpush: signaling num peers=2"));
  // The waiting line follows the count line: wait for it, then make sure
  // two peers did not add one.
  ASSERT_TRUE(wait_count("webrtcpush: waiting for phone", 2, 5000));
  // One waiting line is there after joining and the count of 0 adds the second; a third would mean
  // that the count of 2 had printed one too.
  EXPECT_EQ(count("webrtcpush: waiting for phone"), 2);
}

TEST_F(PushTest, KeepAliveEveryThreeSeconds) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  // Gives the send times of the keep-alives as the client recorded them. The text is compared
  // exactly, so its spelling is part of what is checked.
  const auto pings = [&] {
    std::vector<std::int64_t> times;
    for (const auto& [t, text] : sent_frames()) {
      if (text == R"({"type":"ping","message":"keeplive"})") times.push_back(t);
    }
    return times;
  };
  ASSERT_TRUE(rctest::wait_until([&] { return pings().size() >= 3; }, 15000));
  // One copy is taken for the loop, since the client goes on sending meanwhile. At least three
  // times give at least two gaps to check.
  const auto times = pings();
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 2500);
    EXPECT_LE(times[i] - times[i - 1], 3000 + 1500);
  }
  // The times above come from the sending side; this checks that the keep-alives also reach the
  // server.
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        const auto frames = server->frames();
        return std::count_if(frames.begin(), frames.end(), [](const rctest::ws_frame& f) {
                 return f.text == R"({"type":"ping","message":"keeplive"})";
               }) >= 3;
      },
      5000));
}

// Texts sent while the socket is down are kept and go out in their original order once the server
// listens. The test waits for a failed attempt first, so that the client is known to be
// disconnected when it queues them.
TEST_F(PushTest, MessagesQueuedWhileDisconnectedLeaveOnePer15ms) {
  server->refuse();
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_log("webrtcpush: WebSocket connect failed", 5000));
  // From this thread, as the peer session's threads do.
  const std::vector<std::string> queued = {"m1", "m2", "m3", "m4", "m5", "m6"};
  for (const auto& m : queued) ws_send_text(webrtcpush_app(), m.c_str());
  // An empty and a null text must be accepted without harm, and so must a request to send while
  // there is no socket.
  ws_send_text(webrtcpush_app(), "");
  ws_send_text(webrtcpush_app(), nullptr);
  ws_signaling_service_burst(1);
  EXPECT_EQ(ws_signaling_ready(), 0);
  server->listen();
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        const auto frames = server->frames();
        // Keep-alives may arrive among the queued texts, so only two-character frames starting
        // with "m" are counted.
        return std::count_if(frames.begin(), frames.end(), [](const rctest::ws_frame& f) {
                 return f.text.size() == 2 && f.text[0] == 'm';
               }) == 6;
      },
      10000));
  std::vector<std::string> got;
  for (const auto& f : server->frames()) {
    if (f.text.size() == 2 && f.text[0] == 'm') got.push_back(f.text);
  }
  EXPECT_EQ(got, queued);
  // One message per 15 ms: each send of the backlog follows the one before
  // by at least that.
  const auto sends = sent_frames();
  ASSERT_GE(sends.size(), queued.size());
  // Runs over all recorded sends, keep-alives included, so those must keep the spacing as well.
  // The limit of 14 leaves one millisecond of slack.
  for (std::size_t i = 1; i < sends.size(); ++i) {
    EXPECT_GE(sends[i].first - sends[i - 1].first, 14) << sends[i].second;
  }
}

// Keep-alives that come due while the socket is down are not kept: only
// the newest waits, behind what was queued before it.
TEST_F(PushTest, OnlyTheNewestKeepAliveWaitsForTheSocket) {
  constexpr const char* kPing = R"({"type":"ping","message":"keeplive"})";
  server->refuse();
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_log("webrtcpush: WebSocket connect failed", 5000));
  ws_send_text(webrtcpush_app(), "m1");
  // Two more failed attempts are over 4 s: at least one keep-alive came due.
  int failures = count("webrtcpush: WebSocket connect failed");
  ASSERT_TRUE(wait_count("webrtcpush: WebSocket connect failed", failures + 2, 10000));
  ws_send_text(webrtcpush_app(), "m2");
  // Counted afresh so that another keep-alive comes due after "m2" was queued. It must replace the
  // one waiting since before "m2": the server should see m1, m2, ping and not m1, ping, m2.
  failures = count("webrtcpush: WebSocket connect failed");
  ASSERT_TRUE(wait_count("webrtcpush: WebSocket connect failed", failures + 2, 10000));
  server->listen();
  const auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& f : server->frames()) out.push_back(f.text);
    return out;
  };
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        // Looks for a keep-alive after "m2", not just anywhere. This also guarantees that a frame
        // follows "m2", which the last check relies on when it reads the next element.
        const auto t = texts();
        const auto m2 = std::find(t.begin(), t.end(), "m2");
        return m2 != t.end() && std::find(m2, t.end(), kPing) != t.end();
      },
      15000));
  const auto t = texts();
  const auto m2 = std::find(t.begin(), t.end(), "m2");
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.front(), "m1");
  EXPECT_EQ(std::count(t.begin(), m2, std::string(kPing)), 0) << testing::PrintToString(t);
  EXPECT_EQ(*(m2 + 1), kPing);
}

// What happens to the peer on a lost socket depends on its state: open media is kept, and a peer
// without media is reset. With no peer at all the reset is still called, though the log line
// doesn't mention it. In each case the client reconnects after 2 s and takes the new id.
TEST_F(PushTest, SocketClosesAndReconnects) {
  struct Case {
    const char* name;
    RtcStandInBehaviour peer;
    bool give_offer;
    int code;  // 0: the connection drops without a close frame
    const char* line;
    bool resets;
  };
  const Case cases[] = {
      {"media flowing, connection dropped",
       {.media_open = true},
       true,
       0,
       "reconnect (keep media)",
       false},
      {"peer without media, close 4001",
       {},
       true,
       4001,
       "webrtcpush: WebSocket closed code=4001, reconnect (reset peer)",
       true},
      {"no peer, close 4002",
       {},
       false,
       4002,
       "webrtcpush: WebSocket closed code=4002, reconnect",
       true},
  };
  ASSERT_TRUE(start());
  int joined = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(wait_joined(joined));
    rtc_client_stand_in_set(c.peer);
    // Clears the calls of the case before, including the reset at the end of the loop, which would
    // otherwise count as this case's reset.
    rtc_client_handovers_clear();
    if (c.give_offer) {
      server->send(offer("v=0 x"));
      ASSERT_TRUE(wait_calls("offer", 1, 5000));
    }
    const int connections = server->connections();
    // Taken before the close, so that the time to the next connect can't come out shorter than the
    // 2 s retry delay.
    const auto closed = clock_mono_ms();
    if (c.code == 0) {
      server->drop_all();
    } else {
      server->close(c.code);
    }
    ASSERT_TRUE(wait_log(c.line, 5000));
    ASSERT_TRUE(rctest::wait_until([&] { return server->connections() == connections + 1; }, 8000));
    const auto again = server->connect_times().back();
    EXPECT_GE(again - closed, 2000);
    EXPECT_LT(again - closed, 2000 + 3000);
    EXPECT_EQ(!calls("reset").empty(), c.resets);
    ++joined;
    ASSERT_TRUE(wait_joined(joined));
    // The server gives a new id for each join, starting at 1000: after the second join the client
    // must hold "1001", not the id of the lost connection.
    EXPECT_EQ(app_state_member_id(webrtcpush_app()),
              std::optional<std::string>(std::to_string(999 + joined)));
    // Drops the peer left by this case, so that the next starts without one; the last case depends
    // on it.
    rtc_client_reset(webrtcpush_app());
  }
}

// Media is open throughout, so both closes keep the peer and any reset would be wrong. The three
// connections in turn have an id and an applied offer, no id and a held offer, and then an id
// given by hand.
TEST_F(PushTest, CloseForgetsTheMemberIdAndTheHeldOffer) {
  rtc_client_stand_in_set(RtcStandInBehaviour{.media_open = true});
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  server->send(offer("v=0 a"));
  ASSERT_TRUE(wait_calls("offer", 1, 5000));
  server->set_greeting(false);
  server->close(4000);
  ASSERT_TRUE(wait_log("webrtcpush: WebSocket closed code=4000, reconnect (keep media)", 5000));
  // The id must already be gone when the close is logged, not only once the next connection is up.
  EXPECT_FALSE(app_state_member_id(webrtcpush_app()).has_value());
  ASSERT_TRUE(rctest::wait_until([&] { return server->open_connections() == 1; }, 8000));
  server->send(offer("v=0 held"));
  ASSERT_TRUE(wait_log("webrtcpush: phone offer held (awaiting memberId)", 5000));
  server->close(4000);
  ASSERT_TRUE(wait_count("reconnect (keep media)", 2, 5000));
  ASSERT_TRUE(rctest::wait_until([&] { return server->open_connections() == 1; }, 8000));
  // The greeting is still off, so the id is sent by hand; without it the next offer would be held
  // as well.
  server->send(R"({"type":"id","message":5})");
  server->send(offer("v=0 after"));
  ASSERT_TRUE(wait_calls("offer", 2, 5000));
  EXPECT_EQ(args(calls("offer")), (std::vector<std::string>{"v=0 a", "v=0 after"}));
  EXPECT_TRUE(calls("reset").empty());
}

TEST_F(PushTest, HardRefreshWhileOpenClosesAndReconnectsAfterTwoSeconds) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  const auto asked = clock_mono_ms();
  webrtcpush_request_refresh();
  EXPECT_TRUE(wait_log("webrtcpush refresh: reset pipeline + signaling (hard)", 5000));
  ASSERT_TRUE(wait_calls("reset", 1, 5000));
  ASSERT_TRUE(rctest::wait_until([&] { return !server->close_codes().empty(); }, 5000));
  // 1000 is the WebSocket code for a normal closure: the client closes the socket itself instead
  // of just dropping it.
  EXPECT_EQ(server->close_codes().front(), 1000);
  ASSERT_TRUE(rctest::wait_until([&] { return server->connections() == 2; }, 8000));
  EXPECT_GE(server->connect_times().back() - asked, 2000);
  EXPECT_LT(server->connect_times().back() - asked, 2000 + 3000);
  EXPECT_TRUE(wait_joined(2));
}

TEST_F(PushTest, HardRefreshWhileDisconnectedConnectsAtOnce) {
  server->refuse();
  ASSERT_TRUE(start());
  // Ask right after a failed attempt, while the next retry is 2 s away.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // Waiting for one failure more than there are now puts the request just behind a failed
    // attempt, when the retry is furthest away.
    const int failures = count("webrtcpush: WebSocket connect failed");
    ASSERT_TRUE(wait_count("webrtcpush: WebSocket connect failed", failures + 1, 10000));
    const auto asked = clock_mono_ms();
    // The server has to listen before the refresh is asked for, or the immediate attempt would be
    // refused too.
    server->listen();
    webrtcpush_request_refresh();
    ASSERT_TRUE(rctest::wait_until([&] { return server->connections() == 1; }, 5000));
    const auto took = server->connect_times().back() - asked;
    // A plain retry would come about 2 s after the failure, so a connect within 1 s is credited to
    // the refresh.
    if (took < 1000) {
      EXPECT_TRUE(wait_joined());
      EXPECT_FALSE(calls("reset").empty());
      return;
    }
    // The machine was too slow to tell the refresh from the retry: again.
    ASSERT_TRUE(wait_joined());
    server->drop_all();
    server->refuse();
  }
  FAIL() << "the refresh never connected at once";
}

TEST_F(PushTest, SoftRefreshResetsThePeerAndKeepsTheSocket) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  server->send(offer("v=0 a"));
  ASSERT_TRUE(wait_calls("offer", 1, 5000));
  webrtcpush_request_soft_refresh();
  ASSERT_TRUE(wait_log("webrtcpush soft refresh: libdatachannel peer reset, WS kept", 5000));
  EXPECT_TRUE(logged("webrtcpush soft refresh: reset pipeline only, keep WS"));
  EXPECT_EQ(calls("reset").size(), 1u);
  EXPECT_EQ(rtc_client_is_active(webrtcpush_app()), 0);
  server->send(offer("v=0 b"));
  ASSERT_TRUE(wait_calls("offer", 2, 5000));
  // The second offer is applied with no new id sent, so the soft refresh must have left the member
  // id in place; otherwise the offer would have been held.
  EXPECT_FALSE(logged("awaiting memberId"));
  EXPECT_EQ(server->connections(), 1);
  EXPECT_TRUE(server->close_codes().empty());
}

}  // namespace
