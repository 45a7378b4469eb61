// The job reporter's line decoder: a line that decodes is a JSON object that encodes to a
// line decoding to the same object; every text in it is tried as a date-time.
#include <vector>

#include "fuzz.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/reporter/protocol.hpp"

using tevik::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line = tevik::fuzz::text(data, size);
    tevik::reporter::parse_datetime(line);
    Json message;
    try {
        message = tevik::reporter::decode_line(line);
    } catch (const tevik::py::Exception&) {
        return 0;
    }
    tevik::fuzz::check(message.is_object(), "a line that is not an object");
    tevik::reporter::op_of(message);
    std::string encoded = tevik::reporter::encode_line(message);
    tevik::fuzz::check(encoded.ends_with('\n'), "a line without its end");
    encoded.pop_back();
    tevik::fuzz::check(tevik::reporter::decode_line(encoded) == message, "line round trip");
    std::vector<const Json*> pending{&message};
    while (!pending.empty()) {
        const Json* value = pending.back();
        pending.pop_back();
        if (value->is_string()) tevik::reporter::parse_datetime(value->get_ref<const std::string&>());
        if (value->is_structured())
            for (const auto& child : *value) pending.push_back(&child);
    }
    return 0;
}
