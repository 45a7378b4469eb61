#include "tevik/net/post.hpp"

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <mutex>

#include "tevik/os/stopsignals.hpp"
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

// Runs the request of `handle` to its end, waiting beside it for a stop signal of the start:
// os::Stopped then, and the request is dropped where it is. Its outcome otherwise.
CURLcode perform_or_stop(CURL* handle) {
    std::unique_ptr<CURLM, decltype(&::curl_multi_cleanup)> multi(::curl_multi_init(), &::curl_multi_cleanup);
    if (!multi) throw py::OSError("libcurl could not start a request");
    if (::curl_multi_add_handle(multi.get(), handle) != CURLM_OK)
        throw py::OSError("libcurl could not start a request");
    // Taken out before either goes, however the wait ends.
    const std::unique_ptr<CURLM, std::function<void(CURLM*)>> added(
        multi.get(), [handle](CURLM* m) { ::curl_multi_remove_handle(m, handle); });
    for (;;) {
        int running = 0;
        if (const CURLMcode code = ::curl_multi_perform(multi.get(), &running); code != CURLM_OK)
            throw py::OSError(::curl_multi_strerror(code));
        if (running == 0) break;
        curl_waitfd stop{os::stop_descriptor(), CURL_WAIT_POLLIN, 0};
        const unsigned int extra = stop.fd >= 0 ? 1 : 0;
        // libcurl shortens the wait to its own next deadline.
        if (const CURLMcode code = ::curl_multi_poll(multi.get(), extra ? &stop : nullptr, extra, 1000, nullptr);
            code != CURLM_OK)
            throw py::OSError(::curl_multi_strerror(code));
        os::stop_point();
    }
    int queued = 0;
    while (const CURLMsg* message = ::curl_multi_info_read(multi.get(), &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) return message->data.result;
    throw py::OSError("libcurl ended the request without an outcome");
}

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
    // A request dropped by a stop signal does not wait for its name look-up to end.
    ::curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
    if (const CURLcode code = perform_or_stop(handle); code != CURLE_OK)
        throw py::OSError(reason[0] != '\0' ? reason : ::curl_easy_strerror(code));
}

} // namespace tevik::net
