// HTTP sessions of the push run that talk to the operator's services.
#pragma once

#include <libsoup/soup.h>

// Makes `session` trust the `[cloud] ca_file` (when set) instead of the
// system's CAs; certificate errors stay fatal. False, logged as
// "<who>: CA file <path> unusable: <reason>" (`no_reason` when the
// library gives none), when the file cannot be used
// (the session is then left as it was).
bool tls_session_trust_ca_file(SoupSession* session, const char* who, const char* no_reason);
