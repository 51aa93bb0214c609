// The board's camera: device nodes, sysfs and ioctls under the path root,
// captured by GStreamer's v4l2src.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/v4l2.h"

// The error_code overload makes a failed lookup count as a missing node instead of throwing.
bool v4l2_node_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path_in_root(path), ec);
}

std::optional<std::string> v4l2_device_caps_text(int n) {
  std::ifstream in(
      path_in_root("/sys/class/video4linux/video" + std::to_string(n) + "/device_caps"));
  if (!in) return std::nullopt;
  std::stringstream text;
  // An empty file gives an empty string, which callers can tell apart from the nullopt of a file
  // that did not open.
  text << in.rdbuf();
  return text.str();
}

int v4l2_open(const std::string& path) {
  return ::open(path_in_root(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

int v4l2_ioctl(int fd, unsigned long request, void* arg) {
  if (request != VIDIOC_ENUM_FMT && request != VIDIOC_ENUM_FRAMESIZES &&
      request != VIDIOC_ENUM_FRAMEINTERVALS) {
    errno = EINVAL;
    return -1;
  }
  int rc = 0;
  // A signal can interrupt the call; retrying keeps EINTR from looking like the end of an
  // enumeration.
  do {
    rc = ::ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

void v4l2_close(int fd) {
  if (fd >= 0) ::close(fd);
}

GstElement* v4l2_camera_element(const char* name, const std::string& device) {
  GstElement* src = gst_element_factory_make("v4l2src", name);
  if (src != nullptr) g_object_set(src, "device", path_in_root(device).c_str(), nullptr);
  // The "device" property holds the path under the root, so the board path is kept beside it for
  // v4l2_camera_device. The element owns the copy and releases it with g_free.
  if (src != nullptr)
    g_object_set_data_full(G_OBJECT(src), "rc-device", g_strdup(device.c_str()), g_free);
  return src;
}

std::string v4l2_camera_device(GstElement* camera) {
  const auto* device = static_cast<const char*>(g_object_get_data(G_OBJECT(camera), "rc-device"));
  return device != nullptr ? device : "";
}

// Property and stored board path change together, or v4l2_camera_device would name the previous
// node. Setting the data again frees the old copy.
void v4l2_camera_set_device(GstElement* camera, const std::string& device) {
  g_object_set(camera, "device", path_in_root(device).c_str(), nullptr);
  g_object_set_data_full(G_OBJECT(camera), "rc-device", g_strdup(device.c_str()), g_free);
}
