// Stand-ins for `java` in tests: shell scripts that answer "-version" the way a
// runtime does, and write down every start in a log.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// Runs a JDK tool (javac, jar) found on PATH with `args`; true when it exited with 0.
bool run_tool(std::string_view tool, std::vector<std::string> args);

}  // namespace test_support
