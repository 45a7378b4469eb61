#include "tevik/py/uuid.hpp"

#include <algorithm>

#include <boost/uuid/name_generator_md5.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace tevik::py {
namespace {

boost::uuids::uuid to_boost(const Uuid& id) {
    boost::uuids::uuid out{};
    std::copy(id.bytes.begin(), id.bytes.end(), out.begin());
    return out;
}

Uuid from_boost(const boost::uuids::uuid& id) {
    Uuid out;
    std::copy(id.begin(), id.end(), out.bytes.begin());
    return out;
}

} // namespace

std::string Uuid::str() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

Uuid uuid3(const Uuid& namespace_, std::string_view name) {
    // The buffer overload hashes the bytes as they are (no widening of characters).
    const boost::uuids::name_generator_md5 generate(to_boost(namespace_));
    return from_boost(generate(name.empty() ? "" : name.data(), name.size()));
}

Uuid uuid4() {
    // One generator per call: it holds no state worth sharing and is not thread-safe.
    boost::uuids::random_generator generate;
    return from_boost(generate());
}

} // namespace tevik::py
