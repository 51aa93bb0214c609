#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/gobject_ptr.h"
#include "platform/gst_ptr.h"
#include "platform/unique_fd.h"

namespace {

bool fd_open(int fd) {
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

}  // namespace
