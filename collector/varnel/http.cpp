#include "varnel/http.h"

#include <curl/curl.h>

#include "varnel/version.h"

namespace varnel {

namespace {

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

class CurlClient : public HttpClient {
 public:
  HttpResult post_json(const std::string& url, const std::string& token, const std::string& body,
                       std::chrono::milliseconds timeout) override {
    HttpResult result;
    CURL* c = curl_easy_init();
    if (!c) {
      result.error = "could not start the HTTP client";
      return result;
    }
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "content-type: application/json");
    headers = curl_slist_append(headers, "accept: application/json");
    const std::string auth = "authorization: Bearer " + token;
    headers = curl_slist_append(headers, auth.c_str());
    const std::string agent = std::string("varnel/") + kVersion;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      result.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    } else {
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return result;
  }
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_client() {
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)initialised;
  return std::make_unique<CurlClient>();
}

}  // namespace varnel
