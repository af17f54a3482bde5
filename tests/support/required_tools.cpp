/*
 * Joins the names of programs that cannot be found, as in "java, javac", and reads from the
 * environment whether their absence is an error.
 */
#include "support/required_tools.hpp"

#include <cstdlib>

#include "shared/base/process.hpp"

namespace test_support {

std::string missing_tools(std::initializer_list<std::string_view> tools) {
    std::string missing;
    for (std::string_view tool : tools) {
        if (shared::process::find_executable(tool)) continue;
        if (!missing.empty()) missing += ", ";
        missing += tool;
    }
    return missing;
}

bool tools_required() {
    const char* ci = std::getenv("CI");
    // An unset variable gives null, which must not reach string_view.
    return ci != nullptr && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

}  // namespace test_support
