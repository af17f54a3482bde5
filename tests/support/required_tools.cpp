#include "support/required_tools.hpp"
#include <unistd.h>
#include <filesystem>

#include <cstdlib>

#include "shared/process.hpp"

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
    return ci != nullptr && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

}  // namespace test_support

namespace test_support {

std::string display_number() {
    // One block of numbers per process (ctest runs one test per process), skipping
    // numbers whose lock file shows a server.
    static int next = 0;
    for (;;) {
        const int n = 100 + static_cast<int>(::getpid() % 3000) * 20 + (next++ % 20);
        if (!std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            return std::to_string(n);
    }
}

}  // namespace test_support
