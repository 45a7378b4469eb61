#pragma once
// Safe loading of one YAML 1.1 document into plain data, typed as Python's safe loader
// types it: plain scalars resolve to null, bool, int, float, date/date-time or text;
// quoted and block scalars are text; merge keys, anchors and aliases are honoured; any tag
// outside the standard plain types fails the load.
#include <cstddef>
#include <string>
#include <string_view>

#include "tevik/py/errors.hpp"
#include "tevik/yaml/node.hpp"

namespace tevik::yaml {

// Budget of nodes that aliases may copy into the tree (anchors nested in anchored nodes
// count too, as each is copied again); an alias bomb stops here before copying.
inline constexpr std::size_t max_alias_nodes = 1'000'000;

// A document that is not well-formed YAML or not plain data. line and column count from 1
// (0 when unknown).
class Error : public py::ValueError {
public:
    Error(const std::string& what, std::size_t line, std::size_t column)
        : py::ValueError(what), line(line), column(column) {}
    const char* kind() const noexcept override { return "YAMLError"; }
    std::size_t line;
    std::size_t column;
};

// The single document of the text; an empty stream gives null. Raises Error for malformed
// YAML, more than one document, an unknown tag, too deep nesting or too many alias copies;
// py::ValueError for a scalar that does not convert under its tag (an impossible date) and
// py::OverflowError for an integer beyond int64.
Node load(std::string_view text);
// As load(), reading the file in chunks. py::FileNotFoundError when it does not exist,
// py::OSError when it cannot be read.
Node load_file(const std::string& path);

} // namespace tevik::yaml
