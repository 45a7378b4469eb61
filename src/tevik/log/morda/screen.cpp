/*
 * Provides the screen handler's stream and formatter choices, and a short class name for repr. The
 * handler keeps an optional stream in an atomic and falls back to the current standard output on
 * each lookup. Setting the colour installs a new formatter instance.
 */
#include "tevik/log/morda/screen.hpp"

#include <cxxabi.h>

#include <cstdlib>

#include "tevik/log/morda/formatters.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::log {

std::string class_name(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer or null. On failure the mangled name is kept, and
    // free accepts null.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    // Only the text after the last "::" is kept, so "tevik::log::ScreenHandler" becomes
    // "ScreenHandler".
    auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

ScreenHandler::ScreenHandler(std::shared_ptr<logging::Stream> stream_, bool coloured_) {
    stream(std::move(stream_));
    coloured(coloured_);
}

void ScreenHandler::coloured(bool value) {
    _coloured = value;
    if (value)
        setFormatter(std::make_shared<ColouredScreenFormatter>());
    else
        setFormatter(std::make_shared<ScreenFormatter>());
}

std::shared_ptr<logging::Stream> ScreenHandler::stream() const {
    auto given = _stream.load();
    return given ? given : logging::stdout_stream();
}

std::string ScreenHandler::repr() const {
    auto s = stream();
    // Both failures raise TypeError with Python-style attribute messages.
    if (!s) throw py::TypeError("'NoneType' object has no attribute 'name'");
    auto name = s->name();
    if (!name) throw py::TypeError("'" + class_name(typeid(*s)) + "' object has no attribute 'name'");
    return "< " + class_name(typeid(*this)) + " - " + *name + " >";
}

} // namespace tevik::log
