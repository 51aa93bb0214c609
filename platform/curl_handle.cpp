/*
 * Hands out easy handles that already carry the protocol, signal and certificate options, after
 * making sure libcurl's global set-up has run.
 */
#include "platform/curl_handle.h"

#include <mutex>
#include <string>

#include "platform/settings.h"

bool curl_ready() {
  static std::once_flag once;
  static CURLcode rc = CURLE_FAILED_INIT;
  // Runs once even with threads racing here; a failed set-up is not tried again, so later calls
  // keep returning false.
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc == CURLE_OK;
}

curl_ptr curl_https_handle(const char* protocols) {
  if (!curl_ready()) return nullptr;
  curl_ptr c(curl_easy_init());
  if (!c) return c;
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl copies the string.
  const std::string ca = settings_string("cloud", "ca_file");
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  return c;
}
