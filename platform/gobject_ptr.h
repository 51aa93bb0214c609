// Owning handles for GLib and GObject values (libsoup's objects are GObjects
// too): each one gives its reference back when it goes out of scope.
#pragma once

#include <glib-object.h>

#include <memory>

struct g_free_deleter {
  void operator()(void* p) const { g_free(p); }
};
struct g_object_deleter {
  void operator()(void* p) const { g_object_unref(p); }
};
struct g_error_deleter {
  void operator()(GError* e) const { g_error_free(e); }
};
struct g_strv_deleter {
  void operator()(gchar** v) const { g_strfreev(v); }
};
struct g_main_loop_deleter {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};
struct g_main_context_deleter {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct g_source_deleter {
  void operator()(GSource* s) const { g_source_unref(s); }
};
struct g_bytes_deleter {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
struct g_array_deleter {
  void operator()(GArray* a) const { g_array_unref(a); }
};
struct g_key_file_deleter {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

// A string GLib allocated (g_strdup, g_strdup_printf, gst_sdp_message_as_text ...).
using g_char_ptr = std::unique_ptr<gchar, g_free_deleter>;
using g_error_ptr = std::unique_ptr<GError, g_error_deleter>;
using g_strv_ptr = std::unique_ptr<gchar*, g_strv_deleter>;
using g_main_loop_ptr = std::unique_ptr<GMainLoop, g_main_loop_deleter>;
using g_main_context_ptr = std::unique_ptr<GMainContext, g_main_context_deleter>;
using g_source_ptr = std::unique_ptr<GSource, g_source_deleter>;
using g_bytes_ptr = std::unique_ptr<GBytes, g_bytes_deleter>;
using g_array_ptr = std::unique_ptr<GArray, g_array_deleter>;
using g_key_file_ptr = std::unique_ptr<GKeyFile, g_key_file_deleter>;

// Any GObject: SoupServer, SoupSession, SoupMessage, GstWebRTC objects ...
template <class T>
using g_object_ptr = std::unique_ptr<T, g_object_deleter>;

// Takes a new reference on an object the caller does not own.
template <class T>
g_object_ptr<T> g_object_share(T* object) {
  return g_object_ptr<T>(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

// For out-parameters such as GError**: `g_error_ptr err; f(out_arg(err));`
template <class T, class D>
class out_arg_t {
 public:
  explicit out_arg_t(std::unique_ptr<T, D>& owner) : owner_(owner) {}
  ~out_arg_t() {
    if (raw_ != nullptr) owner_.reset(raw_);
  }
  out_arg_t(const out_arg_t&) = delete;
  out_arg_t& operator=(const out_arg_t&) = delete;
  operator T**() { return &raw_; }

 private:
  std::unique_ptr<T, D>& owner_;
  T* raw_ = nullptr;
};

template <class T, class D>
out_arg_t<T, D> out_arg(std::unique_ptr<T, D>& owner) {
  owner.reset();
  return out_arg_t<T, D>(owner);
}
