#include "maintenance/https_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/curl_handle.h"
#include "platform/settings.h"

namespace {

curl_ptr make_request(const std::string& url, char* errbuf) {
  curl_ptr c = curl_https_handle();
  if (!c) return nullptr;
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "libcurl-agent/1.0");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // A large download on a slow link may take long; one that moves nothing
  // for the stall time is dead.
  const long stall = static_cast<long>(settings_int("maintenance", "stall_seconds"));
  if (stall > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, stall);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall);
  }
  return c;
}

std::string error_text(CURLcode rc, const char* errbuf) {
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

// An exception must not unwind through the C library. Returning fewer bytes than were offered
// makes curl end the transfer with a write error.
size_t to_string(char* data, size_t size, size_t nmemb, void* userp) {
  const size_t n = size * nmemb;
  try {
    static_cast<std::string*>(userp)->append(data, n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

struct file_sink {
  std::FILE* file = nullptr;
  curl_off_t written = 0;
  curl_off_t limit = 0;
  bool too_large = false;
};

// Stops the transfer once the body goes past the limit: a server that
// declares no length (or sends without end) must not fill the disk.
size_t to_file(char* data, size_t size, size_t nmemb, void* userp) {
  auto* sink = static_cast<file_sink*>(userp);
  const size_t n = size * nmemb;
  if (sink->written + static_cast<curl_off_t>(n) > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  sink->written += static_cast<curl_off_t>(n);
  return std::fwrite(data, 1, n, sink->file);
}

}  // namespace

https_fetch_result https_get(const std::string& url, std::string& body) {
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_ptr req = make_request(url, errbuf);
  if (!req) return {-3, "Failed to init curl"};
  // A document, not a download: the configuration fetch's limits hold, so a
  // service that takes the connection and stays silent cannot hold start-up.
  const long connect_s = static_cast<long>(settings_int("cloud", "connect_timeout_s"));
  const long request_s = static_cast<long>(settings_int("cloud", "request_timeout_s"));
  // Replaces the connect limit make_request set from the stall time; a value of zero or less
  // leaves that one standing.
  if (connect_s > 0) curl_easy_setopt(req.get(), CURLOPT_CONNECTTIMEOUT, connect_s);
  if (request_s > 0) curl_easy_setopt(req.get(), CURLOPT_TIMEOUT, request_s);
  curl_easy_setopt(req.get(), CURLOPT_WRITEFUNCTION, to_string);
  curl_easy_setopt(req.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(req.get());
  if (rc != CURLE_OK) return {-1, error_text(rc, errbuf)};
  return {0, {}};
}

https_fetch_result https_download(const std::string& url, const std::string& path,
                                  bool fail_on_http_error) {
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_ptr req = make_request(url, errbuf);
  if (!req) return {-1, "Failed to init curl"};
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {-2, std::string(std::strerror(errno))};
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    ::unlink(path.c_str());
    return {-2, std::string(std::strerror(errno))};
  }
  file_sink sink;
  sink.file = file;
  sink.limit = static_cast<curl_off_t>(
      std::clamp(settings_int("maintenance", "download_max_bytes"), 1LL, 1LL << 50));
  curl_easy_setopt(req.get(), CURLOPT_WRITEFUNCTION, to_file);
  curl_easy_setopt(req.get(), CURLOPT_WRITEDATA, &sink);
  // A declared length past the limit is refused before the body; a body is
  // never taken past the length its server declared.
  curl_easy_setopt(req.get(), CURLOPT_MAXFILESIZE_LARGE, sink.limit);
  if (fail_on_http_error) curl_easy_setopt(req.get(), CURLOPT_FAILONERROR, 1L);
  const CURLcode rc = curl_easy_perform(req.get());
  // A file that could not be completed on disk is as broken as a cut
  // transfer.
  const bool closed = std::fclose(file) == 0;
  if (rc != CURLE_OK || !closed) {
    ::unlink(path.c_str());
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return {-1, "larger than the download limit of " + std::to_string(sink.limit) + " bytes"};
    }
    return {-1, rc != CURLE_OK ? error_text(rc, errbuf) : std::string("write error")};
  }
  return {0, {}};
}
