#include "streaming/tls_session.h"

#include <string>

#include "platform/gobject_ptr.h"
#include "platform/settings.h"
#include "runtime/mylog.h"

bool tls_session_trust_ca_file(SoupSession* session, const char* who, const char* no_reason) {
  const std::string ca = settings_string("cloud", "ca_file");
  if (ca.empty()) return true;
  g_error_ptr error;
  const g_object_ptr<GTlsDatabase> db(g_tls_file_database_new(ca.c_str(), out_arg(error)));
  if (db == nullptr) {
    my_zlog_error("%s: CA file %s unusable: %s", who, ca.c_str(),
                  error != nullptr && error->message != nullptr ? error->message : no_reason);
    return false;
  }
  soup_session_set_tls_database(session, db.get());
  return true;
}
