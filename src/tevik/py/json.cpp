#include "tevik/py/json.hpp"

namespace tevik {

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

} // namespace tevik
