// HTTPS transfers of the maintenance tasks: peer verified (against
// cloud.ca_file when set), HTTPS only, redirects only to HTTPS, and a
// transfer that stalls is given up instead of holding start-up for ever.
#pragma once

#include <string>

struct https_fetch_result {
  int rc = -1;        // 0 transferred, -1 not, -3 no request could be made
  std::string error;  // the transfer library's text when rc is -1
};

// GET `url` into `body` (the user agent the configuration service expects).
https_fetch_result https_get(const std::string& url, std::string& body);

// GET `url` into `path` (truncated; mode 0644). With `fail_on_http_error` an
// HTTP status of 400 or more is a failure. A body past
// maintenance.download_max_bytes (or a declared length past it) fails at
// once. On failure no file is left at `path`. A path that cannot be opened
// gives rc -2.
https_fetch_result https_download(const std::string& url, const std::string& path,
                                  bool fail_on_http_error);
