// The simulated board's cameras: what tests and the simulator plug in where
// the board has a USB camera. A camera sits on a node number (/dev/video<n>)
// and offers a chosen set of capture modes; its pictures are GStreamer test
// patterns that move, JPEG-encoded for MJPEG cameras.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sim_camera_mode {
  std::uint32_t fourcc;  // V4L2_PIX_FMT_*
  int width;
  int height;
  int fps;
};

// Presets by name: "mjpeg720p30", "mjpeg720p30_yuyv720p10", "nv12_720p24",
// "yuyv720p10", "none" (a node that enumerates nothing). Empty for unknown.
std::vector<sim_camera_mode> sim_camera_preset(const std::string& name);

// Plugs a camera in as /dev/video<node> (replacing what was there).
void sim_camera_plug(int node, std::vector<sim_camera_mode> modes);
// Unplugs it: its node disappears, capture stops with a read error.
void sim_camera_unplug(int node);
// Forgets every camera, then plugs the one the setting streaming.sim_camera
// names (a preset, as /dev/video0), if any.
void sim_camera_reset();

// The next `frames` JPEG pictures of the camera at `node` come out wrong in
// the chosen way (as cheap cameras do now and then).
enum class sim_jpeg_fault { size_640x480, sampling_444 };
void sim_camera_inject(int node, sim_jpeg_fault fault, int frames);
