// Owning handles for JSON-GLib's reference-counted nodes and objects: each
// gives its reference back with its scope. Builders, parsers and generators
// are GObjects and take g_object_ptr.
#pragma once

#include <json-glib/json-glib.h>

#include <memory>

struct json_node_deleter {
  void operator()(JsonNode* n) const { json_node_unref(n); }
};
struct json_object_deleter {
  void operator()(JsonObject* o) const { json_object_unref(o); }
};

using json_node_ptr = std::unique_ptr<JsonNode, json_node_deleter>;
using json_object_ptr = std::unique_ptr<JsonObject, json_object_deleter>;
