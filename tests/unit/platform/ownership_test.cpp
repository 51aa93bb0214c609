/*
 * Checks the owning handles for descriptors, GLib errors, GStreamer objects and curl: who holds a
 * resource at each moment and when it is given back. The tests look at the resource itself,
 * through the kernel's descriptor table or the GStreamer reference count, besides asking the
 * handle. The curl test fetches from a local HTTPS server and depends on the global settings, so
 * it resets them before and after.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/curl_handle.h"
#include "platform/gobject_ptr.h"
#include "platform/gst_ptr.h"
#include "platform/settings.h"
#include "platform/unique_fd.h"
#include "tests/support/test_support.h"

namespace {

bool fd_open(int fd) {
  // EBADF is the one error that means the descriptor is closed; a failure for another reason still
  // counts as open.
  return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(Ownership, FdsCloseOnceWhenResetMovedOrDestroyed) {
  int raw = -1;
  {
    unique_fd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(a);
    raw = a.get();
    unique_fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    EXPECT_TRUE(fd_open(raw));
  }
  EXPECT_FALSE(fd_open(raw));

  unique_fd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // After release() the handle owns nothing, so the reset() below has nothing to close and the
  // test must close the descriptor itself.
  const int kept = c.release();
  c.reset();
  EXPECT_TRUE(fd_open(kept));
  ::close(kept);
}

TEST(Ownership, OutArgumentsKeepWhatTheCallGave) {
  g_error_ptr err;
  g_set_error_literal(out_arg(err), G_FILE_ERROR, G_FILE_ERROR_NOENT, "gone");
  ASSERT_TRUE(err);
  EXPECT_STREQ(err->message, "gone");
  // A call that gives nothing leaves the handle empty, not stale.
  const auto gives_nothing = [](GError** out) { (void)out; };
  gives_nothing(out_arg(err));
  EXPECT_FALSE(err);
}

TEST(Ownership, SharedObjectsHoldTheirOwnReference) {
  gst_init(nullptr, nullptr);
  gst_element_ptr pipeline(gst_pipeline_new("p"));
  ASSERT_TRUE(pipeline);
  // A new pipeline starts with a floating reference. Sinking it makes that reference the handle's
  // own and leaves the count at 1, which the counts below build on.
  gst_object_ref_sink(pipeline.get());
  {
    auto second = gst_object_share(pipeline.get());
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(pipeline.get()), 2);
  }
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(pipeline.get()), 1);

  gst_caps_ptr caps(gst_caps_from_string("video/x-h264"));
  ASSERT_TRUE(caps);
  EXPECT_TRUE(gst_caps_is_fixed(caps.get()));
}

// Only the CA of cloud.ca_file (or the system's) vouches for a server, and
// nothing but the protocols asked for is spoken.
TEST(Ownership, HttpsHandlesTrustOnlyTheConfiguredCa) {
  rctest::temp_root root;
  const rctest::test_ca ca(root / "/ca");
  rctest::https_server server(ca, [](const rctest::http_request&) {
    return rctest::http_reply{200, "{}"};
  });
  const std::string url = "https://" + server.host() + "/";
  const auto fetch = [](const std::string& to, const char* protocols) {
    curl_ptr h = curl_https_handle(protocols);
    if (!h) return CURLE_FAILED_INIT;
    curl_easy_setopt(h.get(), CURLOPT_URL, to.c_str());
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 20000L);
    // The callback throws the body away but must report it as fully consumed, or curl ends with a
    // write error. The plus sign turns the lambda into the plain function pointer a variadic call
    // needs.
    curl_easy_setopt(
        h.get(), CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t n, void*) { return size * n; });
    return curl_easy_perform(h.get());
  };
  settings_reset();
  EXPECT_EQ(fetch(url, "https"), CURLE_PEER_FAILED_VERIFICATION);
  // Each fetch builds a new handle, so the CA file set here applies from the next fetch on.
  ASSERT_TRUE(settings_set("cloud", "ca_file", ca.ca_file));
  EXPECT_EQ(fetch(url, "https"), CURLE_OK);
  EXPECT_EQ(fetch("http://" + server.host() + "/", "https"), CURLE_UNSUPPORTED_PROTOCOL);
  settings_reset();
}

}  // namespace
