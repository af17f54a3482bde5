// Stand-ins for `java` in tests: shell scripts that answer "-version" the way a
// runtime does, and write down every start in a log.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/required_tools.hpp"

namespace test_support {

// The lines a runtime of `version` prints for "-version".
inline std::string java_version_text(const std::string& version) {
    return "openjdk version \"" + version + "\" 2024-01-16\nOpenJDK Runtime Environment (build " +
           version + "+7)\nOpenJDK 64-Bit Server VM (build " + version + "+7, mixed mode)\n";
}

// A script at `path` (parents created, mode 0755) running `body` under /bin/sh.
void write_script(const std::filesystem::path& path, const std::string& body);

// A `java` at `path` that prints the version text of `version` on standard error.
// With `probe_log`, each start appends the script's own path there first.
void write_fake_java(const std::filesystem::path& path, const std::string& version,
                     const std::filesystem::path& probe_log = {});

}  // namespace test_support

// Ends the test when the Java stand-ins (compiled with the tests when the build found a
// JDK) are missing: skipped locally, failed on CI.
#define VORN_REQUIRE_JAVA_STANDINS(ok)                                 \
    do {                                                               \
        if (!(ok)) {                                                   \
            if (::test_support::tools_required())                      \
                FAIL() << "no Java stand-ins: no JDK at build time";   \
            GTEST_SKIP() << "no Java stand-ins: no JDK at build time"; \
        }                                                              \
    } while (false)
