/*
 * Composes shell scripts as text and makes them executable, with the fake Java runtime built on
 * the general script writer.
 */
#include "support/fake_java.hpp"

#include "support/temp_home.hpp"

namespace test_support {

void write_script(const std::filesystem::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
}

void write_fake_java(const std::filesystem::path& path, const std::string& version,
                     const std::filesystem::path& probe_log) {
    std::string body;
    // The shell expands $0 at each start, while the log path is fixed now inside single quotes and
    // so must not contain one itself.
    if (!probe_log.empty()) body += "echo \"$0\" >> '" + probe_log.string() + "'\n";
    // Shell built-ins only: tests may set PATH to a directory of their own.
    body += "printf '%s' '" + java_version_text(version) + "' >&2";
    write_script(path, body);
}

}  // namespace test_support
