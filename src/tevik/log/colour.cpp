/*
 * Builds ANSI-coloured copies of log messages and stores them on the record as the extra field
 * "coloured_message" before the base formatter runs. ColourizingFormatter takes colours from the
 * record's "colour", "bg_colour" and "style" fields. ColouredLogLevelFormatter uses those when any
 * is set, and otherwise falls back to a colour chosen by the record's level.
 */
#include "tevik/log/colour.hpp"

#include <array>

#include "tevik/logging/levels.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/text.hpp"
#include "tevik/py/value.hpp"

namespace tevik::log {

std::string Palette::apply(std::string_view msg) const {
    std::string out;
    // Reserves the exact final length: prefix, message, then the reset code.
    out.reserve(value_.size() + msg.size() + Style::RESET.value().size());
    out.append(value_).append(msg).append(Style::RESET.value());
    return out;
}

std::string Palette::mix(std::initializer_list<Entry> colours) {
    std::string out;
    for (const Entry& colour : colours)
        if (colour) out.append(colour->value());
    return out;
}

std::string Palette::paint(std::string_view msg, std::initializer_list<Entry> colours) {
    std::string codes = mix(colours);
    bool any_member = false;
    for (const Entry& colour : colours) any_member = any_member || colour.has_value();
    // With no member given, the message comes back bare, without a trailing reset code.
    if (!any_member) return std::string(msg);
    return codes.append(msg).append(Style::RESET.value());
}

std::span<const Palette> Style::members() {
    static constexpr std::array all{BOLD, LIGHT, RESET};
    return all;
}

std::span<const Palette> FgColour::members() {
    static constexpr std::array all{
        BLACK,        RED,        GREEN,        YELLOW,        BLUE,        MAGENTA,        CYAN,        WHITE,
        BRIGHT_BLACK, BRIGHT_RED, BRIGHT_GREEN, BRIGHT_YELLOW, BRIGHT_BLUE, BRIGHT_MAGENTA, BRIGHT_CYAN, BRIGHT_WHITE};
    return all;
}

std::span<const Palette> BgColour::members() {
    static constexpr std::array all{
        BLACK,        RED,        GREEN,        YELLOW,        BLUE,        MAGENTA,        CYAN,        WHITE,
        BRIGHT_BLACK, BRIGHT_RED, BRIGHT_GREEN, BRIGHT_YELLOW, BRIGHT_BLUE, BRIGHT_MAGENTA, BRIGHT_CYAN, BRIGHT_WHITE};
    return all;
}

namespace {

const std::string& message_of(const logging::LogRecord& record) {
    // Raises KeyError when the record carries no message, whatever colour fields it has.
    if (!record.message) throw py::KeyError(py::repr(Json("message")));
    return *record.message;
}

// The member that a record field names, upper-cased first; a missing field is the text
// "null", which names nothing.
template <class Enumeration>
Palette::Entry named(const logging::LogRecord& record, std::string_view field) {
    auto value = record.field(field);
    if (!value) return std::nullopt;
    if (!value->is_string())
        throw py::TypeError("'" + std::string(py::type_name(*value)) + "' object has no attribute 'upper'");
    return Enumeration::lookup(py::upper(value->get_ref<const std::string&>()));
}

} // namespace

std::string ColourizingFormatter::formatMessage(logging::LogRecord& record) const {
    // Runs first so that "coloured_message" already exists when the base formatter fills in the
    // format string.
    _apply_colour(record);
    return logging::Formatter::formatMessage(record);
}

bool ColourizingFormatter::_apply_colour(logging::LogRecord& record) const {
    const std::string& message = message_of(record);
    Palette::Entry fg = named<FgColour>(record, "colour");
    Palette::Entry bg = named<BgColour>(record, "bg_colour");
    Palette::Entry style = named<Style>(record, "style");
    record.extra["coloured_message"] = Palette::paint(message, {fg, bg, style});
    // True only when at least one field named a member, e.g. colour="red"; a missing field counts
    // as none.
    return fg || bg || style;
}

const ColouredLogLevelFormatter::LevelMap& ColouredLogLevelFormatter::DEFAULT_LEVEL_MAP() {
    // Allocated once and never freed, so the map outlives static destruction. Levels absent here,
    // such as INFO, get no colour.
    static const LevelMap* map = new LevelMap{
        {logging::DEBUG, [](std::string_view msg) { return FgColour::CYAN.apply(msg); }},
        {logging::WARNING, [](std::string_view msg) { return FgColour::YELLOW.apply(msg); }},
        {logging::ERROR, [](std::string_view msg) { return FgColour::RED.apply(msg); }},
        {logging::CRITICAL,
         [](std::string_view msg) {
             // Yields the BOLD code, then RED, then the message, then the reset code.
             return Palette::paint(msg, {Style::BOLD, FgColour::RED});
         }},
    };
    return *map;
}

bool ColouredLogLevelFormatter::_apply_colour(logging::LogRecord& record) const {
    // Colours named on the record win, and the level map is not consulted.
    if (ColourizingFormatter::_apply_colour(record)) return false;
    auto entry = LEVEL_MAP.find(record.levelno);
    if (entry == LEVEL_MAP.end()) return false;
    record.extra["coloured_message"] = entry->second(message_of(record));
    return true;
}

} // namespace tevik::log
