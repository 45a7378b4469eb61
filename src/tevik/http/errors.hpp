#pragma once
// Failures that carry their own HTTP reply, and the statuses a reply can carry.
#include <string>
#include <utility>

#include "tevik/py/errors.hpp"

namespace tevik::http {

// An HTTP failure with its own status and reason; an error middleware answers it as is.
class HttpError : public py::Exception {
public:
    HttpError(int status, std::string reason) : py::Exception(reason), status(status), reason(std::move(reason)) {}
    const char* kind() const noexcept override { return "HttpError"; }
    int status;
    std::string reason;
};

// The status a reply can carry: `status` when it has three digits (100 to 999), else 500.
constexpr int reply_status(int status) { return status >= 100 && status <= 999 ? status : 500; }

} // namespace tevik::http
