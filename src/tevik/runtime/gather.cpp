/*
 * Builds GatherError's message from the failures and the task total, naming the first listed
 * failure's task index and description.
 */
#include "tevik/runtime/gather.hpp"

#include <string>

#include "tevik/py/errors.hpp"

namespace tevik::runtime {

namespace {

std::string summary(const std::vector<GatherError::Failure>& failures, std::size_t total) {
    // For example, two failures among five tasks, the first at index 1, give "2 of 5 tasks failed;
    // task 1: …".
    std::string text = std::to_string(failures.size()) + " of " + std::to_string(total) + " tasks failed";
    if (failures.empty()) return text;
    return text + "; task " + std::to_string(failures.front().index) + ": " + py::describe(failures.front().error);
}

} // namespace

GatherError::GatherError(std::vector<Failure> failures, std::size_t total)
    : std::runtime_error(summary(failures, total)), failures_(std::move(failures)) {}

} // namespace tevik::runtime
