/*
 * Replaces a session's certificate database with one loaded from the configured CA file, or leaves
 * the session alone when no file is configured.
 */
#include "streaming/tls_session.h"

#include <string>

#include "platform/settings.h"
#include "runtime/mylog.h"

bool tls_session_trust_ca_file(SoupSession* session, const char* who, const char* no_reason) {
  const std::string ca = settings_string("cloud", "ca_file");
  if (ca.empty()) return true;
  GError* error = nullptr;
  GTlsDatabase* db = g_tls_file_database_new(ca.c_str(), &error);
  if (db == nullptr) {
    my_zlog_error("%s: CA file %s unusable: %s", who, ca.c_str(),
                  error != nullptr && error->message != nullptr ? error->message : no_reason);
    g_clear_error(&error);
    return false;
  }
  soup_session_set_tls_database(session, db);
  // The session holds its own reference, so ours is dropped.
  g_object_unref(db);
  return true;
}
