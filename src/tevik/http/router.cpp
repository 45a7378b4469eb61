/*
 * Compiles a route template into a regex and a list of literal texts, then matches decoded paths
 * against both. The Route constructor runs compile_template, which validates the template, records
 * placeholder names and the literal text around them, and builds a pattern of named groups that
 * py::Regex compiles in UNICODE mode. match runs the cheap literal check in may_match before the
 * full regex and returns the placeholders' texts by name.
 */
#include "tevik/http/router.hpp"

#include <algorithm>
#include <utility>

#include "tevik/py/errors.hpp"

namespace tevik::http {

namespace {

// Names become regex group names, so they must be letters, digits and '_', not starting with a
// digit.
bool is_identifier(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// The template as one anchored-by-fullmatch regex; fills `names` in order, and `literals` with
// the texts before, between and after the placeholders.
std::string compile_template(std::string_view path, std::vector<std::string>& names,
                             std::vector<std::string>& literals) {
    // Seeds the text before the first placeholder, so literals gets one entry more than names.
    literals.emplace_back();
    if (path.empty() || path.front() != '/')
        throw py::ValueError("Route path must start with '/': " + std::string(path));
    std::string pattern;
    for (std::size_t i = 0; i < path.size();) {
        const char c = path[i];
        if (c == '{') {
            // A placeholder's regex may hold braces of its own ("\d{3}").
            std::size_t j = i + 1;
            int depth = 1;
            // Depth counting finds this placeholder's closing brace; j ends one past it, so
            // "{id:\d{3}}" ends after its last '}'.
            for (; j < path.size() && depth > 0; ++j) {
                if (path[j] == '{') ++depth;
                if (path[j] == '}') --depth;
            }
            if (depth != 0) throw py::ValueError("Unbalanced braces in route path: " + std::string(path));
            const auto inner = path.substr(i + 1, j - i - 2);
            // Split at the first colon, so a regex may hold colons of its own.
            const auto colon = inner.find(':');
            const auto name = std::string(inner.substr(0, colon));
            const auto regex =
                colon == std::string_view::npos ? std::string("[^{}/]+") : std::string(inner.substr(colon + 1));
            if (!is_identifier(name))
                throw py::ValueError("Bad placeholder '" + name + "' in route path: " + std::string(path));
            if (std::find(names.begin(), names.end(), name) != names.end())
                throw py::ValueError("Repeated placeholder '" + name + "' in route path: " + std::string(path));
            if (regex.empty())
                throw py::ValueError("Empty pattern of placeholder '" + name + "' in route path: " + std::string(path));
            names.push_back(name);
            literals.emplace_back();
            pattern += "(?P<" + name + ">" + regex + ")";
            i = j;
        } else if (c == '}') {
            throw py::ValueError("Unbalanced braces in route path: " + std::string(path));
        } else {
            const auto byte = static_cast<unsigned char>(c);
            // Letters, digits, '/' and non-ASCII bytes go unescaped; any other ASCII gets a
            // backslash, so "/a.b" becomes "/a\.b".
            const bool plain =
                byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/';
            // Escaped ASCII punctuation is always literal.
            if (!plain) pattern += '\\';
            pattern += c;
            literals.back() += c;
            ++i;
        }
    }
    return pattern;
}

} // namespace

Route::Route(std::string path, Handler handler, std::string name)
    : path_(std::move(path)),
      name_(std::move(name)),
      handler_(std::move(handler)),
      regex_(compile_template(path_, placeholders_, literals_), py::Regex::UNICODE) {
    if (!handler_) throw py::ValueError("Route " + path_ + " has no handler");
}

// A path that the template matches holds its literal texts in order: the first at the start,
// the last at the end. Most paths fail this test, which costs far less than the regex.
bool Route::may_match(std::string_view path) const {
    const std::string& first = literals_.front();
    const std::string& last = literals_.back();
    if (!path.starts_with(first)) return false;
    // With no placeholders the path must equal the template text exactly.
    if (literals_.size() == 1) return path.size() == first.size();
    // Prefix and suffix must not overlap: for "/a/{x}/a", the path "/a/a" fails here.
    if (path.size() < first.size() + last.size() || !path.ends_with(last)) return false;
    std::size_t at = first.size();
    const std::size_t end = path.size() - last.size();
    for (std::size_t i = 1; i + 1 < literals_.size(); ++i) {
        // Middle literals are searched in order between prefix and suffix; passing still leaves
        // the regex to decide.
        at = path.substr(0, end).find(literals_[i], at);
        if (at == std::string_view::npos) return false;
        at += literals_[i].size();
    }
    return true;
}

std::optional<std::map<std::string, std::string>> Route::match(std::string_view path) const {
    if (!may_match(path)) return std::nullopt;
    const auto found = regex_.fullmatch(path);
    if (!found) return std::nullopt;
    std::map<std::string, std::string> info;
    // A placeholder whose group took no part gets an empty string rather than being left out.
    for (const auto& name : placeholders_) info[name] = found->group(name).value_or(std::string());
    return info;
}

} // namespace tevik::http
