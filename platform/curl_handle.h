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
