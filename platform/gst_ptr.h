// Owning handles for GStreamer values: elements, pads, buses and other
// GstObjects, and the mini objects (caps, buffers, samples, events, messages),
// structures, promises and the WebRTC descriptions.
#pragma once

#include <gst/gst.h>

#include <memory>

#include "platform/gobject_ptr.h"

struct gst_object_deleter {
  void operator()(void* p) const { gst_object_unref(p); }
};
struct gst_mini_object_deleter {
  void operator()(void* p) const { gst_mini_object_unref(GST_MINI_OBJECT_CAST(p)); }
};
struct gst_structure_deleter {
  void operator()(GstStructure* s) const { gst_structure_free(s); }
};

// GstElement, GstPad, GstBus, GstClock, GstPluginFeature ...
template <class T>
using gst_object_ptr = std::unique_ptr<T, gst_object_deleter>;

// GstCaps, GstBuffer, GstSample, GstEvent, GstMessage, GstQuery, GstPromise.
template <class T>
using gst_mini_ptr = std::unique_ptr<T, gst_mini_object_deleter>;

using gst_element_ptr = gst_object_ptr<GstElement>;
using gst_pad_ptr = gst_object_ptr<GstPad>;
using gst_bus_ptr = gst_object_ptr<GstBus>;
using gst_caps_ptr = gst_mini_ptr<GstCaps>;
using gst_buffer_ptr = gst_mini_ptr<GstBuffer>;
using gst_sample_ptr = gst_mini_ptr<GstSample>;
using gst_event_ptr = gst_mini_ptr<GstEvent>;
using gst_message_ptr = gst_mini_ptr<GstMessage>;
using gst_promise_ptr = gst_mini_ptr<GstPromise>;
using gst_structure_ptr = std::unique_ptr<GstStructure, gst_structure_deleter>;

// Takes a new reference on a GstObject the caller does not own.
template <class T>
gst_object_ptr<T> gst_object_share(T* object) {
  return gst_object_ptr<T>(object != nullptr ? static_cast<T*>(gst_object_ref(object)) : nullptr);
}
