#pragma once
// The screen handler: screen lines on standard output (as it is at each write) or on a
// given stream, coloured by default.
#include <atomic>
#include <memory>
#include <string>
#include <typeinfo>

#include "tevik/logging/handler.hpp"

namespace tevik::log {

class ScreenHandler : public logging::StreamHandler {
public:
    explicit ScreenHandler(std::shared_ptr<logging::Stream> stream = nullptr, bool coloured = true);

    bool coloured() const { return _coloured; }
    // Installs a new ColouredScreenFormatter (true) or ScreenFormatter (false), every time.
    void coloured(bool value);

    // The given stream, else the process's standard output of this moment.
    std::shared_ptr<logging::Stream> stream() const override;
    // None follows standard output again.
    void stream(std::shared_ptr<logging::Stream> value) { _stream.store(std::move(value)); }

    // "< ScreenHandler - <stdout> >": the class and the stream's name (TypeError without one).
    std::string repr() const;

private:
    std::atomic<std::shared_ptr<logging::Stream>> _stream;
    std::atomic<bool> _coloured{true};
};

// "TaskLogHandler" for a tevik::log::TaskLogHandler: the dynamic type's own name.
std::string class_name(const std::type_info& type);

} // namespace tevik::log
