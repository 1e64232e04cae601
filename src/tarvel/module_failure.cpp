/*
 * Reports a new failure from message_, since the parameter is moved from by then.
 */
#include "module_failure.hpp"

#include "failure_report.hpp"

namespace tarvel {

ModuleFailure::ModuleFailure(std::string message, std::string_view context, std::source_location site)
    : message_(std::move(message)) {
    report_failure(message_, context, site);
}

}  // namespace tarvel
