#pragma once
// GET routes whose path templates carry named placeholders: "{name}" matches one path
// segment, "{name:regex}" matches the regex (which may span segments). A template must match
// the whole decoded path.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tevik/http/request.hpp"
#include "tevik/http/response.hpp"
#include "tevik/py/regex.hpp"
#include "tevik/runtime/loop.hpp"

namespace tevik::http {

using Handler = std::function<runtime::Task<Response>(Request&)>;

class Route {
public:
    // ValueError for a template that does not start with "/", unbalanced braces, a bad or
    // repeated placeholder name, or a regex that does not compile.
    Route(std::string path, Handler handler, std::string name = {});

    const std::string& path() const { return path_; }
    const std::string& name() const { return name_; }
    const Handler& handler() const { return handler_; }
    // The placeholders' texts when the template matches the whole path.
    std::optional<std::map<std::string, std::string>> match(std::string_view path) const;

private:
    bool may_match(std::string_view path) const;

    std::string path_;
    std::string name_;
    Handler handler_;
    std::vector<std::string> placeholders_;
    std::vector<std::string> literals_; // one more than placeholders_; empty ones too
    py::Regex regex_;
};

} // namespace tevik::http
