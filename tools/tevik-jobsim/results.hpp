#pragma once
// The finished run's results document, "results.yaml", in the shape the viewer's YAML reader
// reads (examples/demo-archive/results.yaml is a larger one): the report with its summary and
// its tasks, each task with its plugins and its sections, processors and steps, every section
// with its span of the task log.
#include <string>
#include <string_view>

#include "tevik/yaml/node.hpp"
#include "tools/tevik-jobsim/tree.hpp"

namespace tevik::jobsim {

struct Report {
    std::string id;        // the run's identifier
    std::string submitter; // the login name
    std::string host;
    yaml::Map extra; // the job's own details (testbed, seed, ...)
};

// The document of the stopped test suite and its tasks.
yaml::Node results_document(const JobTree& tree, Report report);

// The YAML text of a document: block style, text scalars double-quoted (so that no text reads
// back as another type), date-times plain (so that they read back as date-times). `comment`
// goes first, as a comment line.
std::string yaml_text(const yaml::Node& document, std::string_view comment);

} // namespace tevik::jobsim
