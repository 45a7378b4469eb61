#include "tevik/py/errors.hpp"

namespace tevik::py {

std::string describe(const std::exception& error) {
    if (auto* own = dynamic_cast<const Exception*>(&error))
        return std::string(own->kind()) + ": " + own->what();
    return std::string("Exception: ") + error.what();
}

} // namespace tevik::py
