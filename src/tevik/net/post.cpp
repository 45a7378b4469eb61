#include "tevik/net/post.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "tevik/py/errors.hpp"

namespace tevik::net {
namespace {

// Sets up libcurl's global state, once per process.
void curl_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw py::OSError("libcurl could not be set up");
    });
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

} // namespace

void post_json(const std::string& url, const Json& body,
               const std::vector<std::pair<std::string, std::string>>& headers, std::chrono::seconds timeout,
               std::chrono::seconds total) {
    curl_init();
    std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)> curl(::curl_easy_init(), &::curl_easy_cleanup);
    if (!curl) throw py::OSError("libcurl could not start a request");
    curl_slist* list = ::curl_slist_append(nullptr, "Content-Type: application/json");
    std::unique_ptr<curl_slist, decltype(&::curl_slist_free_all)> header_list(list, &::curl_slist_free_all);
    for (const auto& [name, value] : headers) {
        list = ::curl_slist_append(header_list.get(), (name + ": " + value).c_str());
        if (list == nullptr) throw py::OSError("libcurl could not take a header");
    }
    const std::string payload = dump_json(body);
    char reason[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    ::curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    ::curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    ::curl_easy_setopt(handle, CURLOPT_POSTFIELDS, payload.c_str());
    ::curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    ::curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
    ::curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
    // Less than a byte a second for the whole time-out: the peer keeps us waiting.
    ::curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    ::curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout.count()));
    ::curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(total.count()));
    ::curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discard);
    ::curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, reason);
    ::curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    if (const CURLcode code = ::curl_easy_perform(handle); code != CURLE_OK)
        throw py::OSError(reason[0] != '\0' ? reason : ::curl_easy_strerror(code));
}

} // namespace tevik::net
