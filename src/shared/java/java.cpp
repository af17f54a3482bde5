/*
 * Finds Java runtimes by starting them: a path becomes an installation only when its executable
 * runs and prints a quoted version on standard error. The directory scan, the lookup along PATH
 * and the launcher's own directory all feed that one probe, and the version text it gives is then
 * matched by prefix. Nothing is cached, so a search starts its candidates again, one after
 * another, each with its own time limit. The limit and the stop token travel down in the options.
 */
#include "shared/java/java.hpp"

#include "shared/base/process.hpp"
#include "shared/base/text.hpp"
#include "shared/paths/paths.hpp"

namespace shared::java {

// For `java version "1.8.0_292"` this gives 1.8.0_292. Two quotes with nothing between them give
// an empty version, not none.
std::optional<std::string> parse_version(std::string_view output) {
    // The leftmost match of `"(.*)?"` where "." stops at a line feed: the first
    // quote that has another quote after it on its own line, up to the last one.
    std::size_t from = 0;
    for (;;) {
        const std::size_t open = output.find('"', from);
        if (open == std::string_view::npos) return std::nullopt;
        std::size_t line_end = output.find('\n', open);
        if (line_end == std::string_view::npos) line_end = output.size();
        const std::string_view rest = output.substr(open + 1, line_end - open - 1);
        const std::size_t close = rest.rfind('"');
        if (close != std::string_view::npos) return std::string(rest.substr(0, close));
        // A line with a single quote is given up and the search goes on at its line feed. `from`
        // grows on each pass, and at the end of the text the next find gives npos, which ends the
        // loop.
        from = line_end;
    }
}

std::optional<JavaInstallation> get_installation(const fs::path& path_or_name,
                                                 const ProbeOptions& options) {
    auto exe = process::find_executable(path_or_name.native());
    if (!exe) return std::nullopt;
    process::Command command{*exe, {"-version"}, std::nullopt, process::Output::Capture, {}};
    // The version is on the first lines; a runtime that prints without end is
    // cut off, not held in memory.
    auto run = process::run_captured(std::move(command), options.stop, options.limit, 1u << 20);
    if (!run) return std::nullopt;
    // Only standard error is parsed, and the exit status is not looked at here. The bytes may be
    // no valid UTF-8, hence the lossy conversion.
    auto version = parse_version(text::lossy_utf8(run->err));
    if (!version) return std::nullopt;
    return JavaInstallation{std::move(*exe), std::move(*version)};
}

// The comparison is on text: "17" fits "17.0.2" directly, while "8" fits "1.8.0_292" through
// "1.8", the older way of numbering.
bool does_match(const JavaInstallation& installation, std::string_view required) {
    if (installation.version.starts_with(required)) return true;
    return installation.version.starts_with(fmt::format("1.{}", required));
}

bool check_java(const fs::path& path_or_name, std::string_view required,
                const ProbeOptions& options) {
    auto installation = get_installation(path_or_name, options);
    return installation && does_match(*installation, required);
}

fs::path java_bin_path(const fs::path& dir) {
    fs::path bundle = dir / "Contents" / "Home" / "bin" / "java";
    std::error_code ec;
    // An error while looking counts as absent, so the plain layout is the answer for a directory
    // that is missing or unreadable.
    if (fs::exists(bundle, ec)) return bundle;
    return dir / "bin" / "java";
}

const std::vector<SearchRoot>& search_table() {
    // Built on the first call and kept, so the reference stays valid as the default argument of
    // the searches.
    static const std::vector<SearchRoot> table = {
        {"/Library/Java/JavaVirtualMachines", "Contents/Home", ""},
        {"/System/Library/Java/JavaVirtualMachines", "Contents/Home", ""},
        {"/usr/local/opt", "", "openjdk"},
        {"/opt/homebrew/opt", "", "openjdk"},
    };
    return table;
}

std::vector<JavaInstallation> find_java_in_dir(const SearchRoot& where,
                                               const ProbeOptions& options) {
    std::vector<JavaInstallation> found;
    std::error_code ec;
    fs::directory_iterator it(where.root, ec);
    if (ec) return found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (options.stop.stop_requested()) break;
        // `status` follows links, so a link to a directory is kept and a link to a regular file is
        // skipped below.
        const fs::path entry = it->path();
        std::error_code type_ec;
        const auto status = fs::status(entry, type_ec);
        // A dangling link has no status; it cannot hold a runtime either.
        if (type_ec && type_ec != std::errc::no_such_file_or_directory) continue;
        if (fs::is_regular_file(status)) continue;
        if (!where.prefix.empty() &&
            !text::lossy_utf8(entry.filename().native()).starts_with(where.prefix))
            continue;
        // With the sub-path "Contents/Home", an entry `x.jdk` is probed at
        // `x.jdk/Contents/Home/bin/java`; with an empty one, at `x.jdk/bin/java`.
        fs::path exe = where.sub_path.empty() ? entry : entry / where.sub_path;
        exe /= "bin";
        exe /= "java";
        if (auto installation = get_installation(exe, options))
            found.push_back(std::move(*installation));
    }
    return found;
}

std::vector<JavaInstallation> find_java_installations(const std::vector<SearchRoot>& table,
                                                      const ProbeOptions& options) {
    std::vector<JavaInstallation> all;
    for (const auto& row : table) {
        auto part = find_java_in_dir(row, options);
        all.insert(all.end(), std::make_move_iterator(part.begin()),
                   std::make_move_iterator(part.end()));
    }
    return all;
}

std::optional<JavaInstallation> get_java(std::string_view required, const fs::path& java_dir,
                                         const ProbeOptions& options,
                                         const std::vector<SearchRoot>& table) {
    std::vector<JavaInstallation> candidates = find_java_installations(table, options);
    if (auto on_path = get_installation("java", options)) candidates.push_back(*on_path);
    // The required version names a directory: only a plain name may.
    if (paths::is_plain_component(required)) {
        if (auto own = get_installation(java_bin_path(java_dir / std::string(required)), options))
            candidates.push_back(*own);
    }
    // Candidates stand in search order, so an installed runtime that fits wins over the launcher's
    // own.
    for (const auto& c : candidates)
        if (does_match(c, required)) return c;
    return std::nullopt;
}

}  // namespace shared::java
