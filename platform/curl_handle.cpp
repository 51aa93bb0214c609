/*
 * Concurrent first callers wait for one initialisation, whose result, even a failure, is kept.
 */
#include "platform/curl_handle.h"

#include <mutex>

bool curl_ready() {
  static std::once_flag once;
  static CURLcode rc = CURLE_FAILED_INIT;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc == CURLE_OK;
}
