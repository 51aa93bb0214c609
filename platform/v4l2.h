// The camera, as the agent reaches it through V4L2.
//
// On the board these are the device nodes, the sysfs capability files, the
// ioctls and GStreamer's v4l2src. On the simulated board the same calls reach
// cameras of our own (sim_camera.h): they answer the format, size and
// interval enumeration with a chosen set of modes, produce moving, detailed
// test pictures (JPEG-encoded for MJPEG modes), and can be unplugged and
// plugged in again under another node number.
#pragma once

#include <gst/gst.h>

#include <optional>
#include <string>

// Whether the node (a board path such as "/dev/video0") exists.
bool v4l2_node_exists(const std::string& path);
// The text of /sys/class/video4linux/video<n>/device_caps, or none when the
// file does not exist.
std::optional<std::string> v4l2_device_caps_text(int n);

// Opens the node read-only and non-blocking: the descriptor, or -1.
int v4l2_open(const std::string& path);
// VIDIOC_ENUM_FMT, VIDIOC_ENUM_FRAMESIZES and VIDIOC_ENUM_FRAMEINTERVALS on a
// descriptor from v4l2_open (other requests are refused). As ioctl(2).
int v4l2_ioctl(int fd, unsigned long request, void* arg);
void v4l2_close(int fd);

// The capture element for `device`, named `name` (a floating reference).
// Its source pad produces what the camera delivers: raw frames or JPEG.
GstElement* v4l2_camera_element(const char* name, const std::string& device);
// The node the element captures from, and switching it (element in NULL).
std::string v4l2_camera_device(GstElement* camera);
void v4l2_camera_set_device(GstElement* camera, const std::string& device);
