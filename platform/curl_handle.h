// One owner for libcurl's process-wide set-up and its easy handles.
#pragma once

#include <curl/curl.h>

#include <memory>

struct curl_deleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using curl_ptr = std::unique_ptr<CURL, curl_deleter>;

// Sets libcurl up once for the whole process; true when it is usable.
// Any thread.
bool curl_ready();

// An easy handle for verified transfers only: the peer's certificate and name
// are checked (against the CA file of cloud.ca_file when set), no signals,
// and the request and any redirect it follows keep to `protocols` (a libcurl
// protocol list such as "https" or "https,http"). Null when libcurl is not
// usable. Any thread.
curl_ptr curl_https_handle(const char* protocols = "https");
