/*
 * Judges path text without looking at the disk, and creates directories for callers that need
 * them. The two checks on relative paths differ in tolerance: split_inside drops empty and "."
 * pieces, while is_plain_relative rejects the whole text for one. join_inside builds on
 * split_inside, so a refused path is never joined. Creation runs from parent_created through
 * ensure_dir to create_dir_all, which alone touches the file system.
 */
#include "shared/paths/path_checks.hpp"

#include "shared/base/text.hpp"

namespace shared::paths {

std::string error_display(const InvalidPathComponent& e) {
    return fmt::format("Invalid path component {:?}: must be a single plain name", e.value);
}
std::string error_debug(const InvalidPathComponent& e) {
    return fmt::format("InvalidPathComponent({:?})", e.value);
}

bool is_plain_component(std::string_view value) {
    // The limit works out at 255 - 5 - 36 = 214 bytes, so 214 pass and 215 are refused. Bytes
    // count, not characters.
    return !value.empty() && value.size() <= MAX_COMPONENT_BYTES && value != "." && value != ".." &&
           value.find('/') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

Status check_component(std::string_view value) {
    if (!is_plain_component(value)) return fail(Error(InvalidPathComponent{std::string(value)}));
    return {};
}

std::string error_display(const PathOutsideRoot& e) {
    return fmt::format("Path {:?} leaves its root directory", e.value);
}
std::string error_debug(const PathOutsideRoot& e) {
    return fmt::format("PathOutsideRoot({:?})", e.value);
}

Result<std::vector<std::string>> split_inside(std::string_view rel) {
    const auto refuse = [&] { return fail(Error(PathOutsideRoot{std::string(rel)})); };
    // A leading "/" must be caught here: the loop would drop the empty piece before it and turn
    // "/etc/x" into "etc/x".
    if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos)
        return refuse();
    std::vector<std::string> out;
    for (std::string_view piece : text::split(rel, '/')) {
        if (piece.empty() || piece == ".") continue;
        // ".." is refused even where it would stay inside, as in "a/../b"; nothing is resolved. By
        // contrast "./a//b" yields "a" and "b".
        if (piece == ".." || piece.size() > MAX_COMPONENT_BYTES) return refuse();
        out.emplace_back(piece);
    }
    // Text such as "." or "./" leaves no pieces, and joining it would give the root itself.
    if (out.empty()) return refuse();
    return out;
}

Result<fs::path> join_inside(const fs::path& root, std::string_view rel) {
    fs::path out = root;
    for (const auto& piece : TRY(split_inside(rel))) out /= piece;
    return out;
}

bool is_plain_relative(std::string_view rel) {
    for (std::string_view seg : text::split(rel, '/'))
        if (!is_plain_component(seg)) return false;
    return true;
}

namespace {
// The components that matter for a prefix test: no empty ones (from a trailing
// separator) and no "." after the first.
std::vector<fs::path> prefix_components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p) {
        // A trailing separator gives an empty last component, so "a/b/" and "a/b" compare equal.
        if (c.empty()) continue;
        if (c == "." && !out.empty()) continue;
        out.push_back(c);
    }
    return out;
}
}  // namespace

std::optional<fs::path> relative_below(const fs::path& path, const fs::path& dir) {
    const auto file = prefix_components(path);
    const auto prefix = prefix_components(dir);
    // Equal paths pass this test and give an empty relative path, not none.
    if (prefix.size() > file.size()) return std::nullopt;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (prefix[i] != file[i]) return std::nullopt;
    fs::path rel;
    for (std::size_t i = prefix.size(); i < file.size(); ++i) {
        // Only the part after the prefix is checked: with dir "a", "a/b/../c" is refused even
        // though it would end up below "a". A ".." within the prefix just has to match the same
        // component in dir.
        if (file[i] == "..") return std::nullopt;
        rel /= file[i];
    }
    return rel;
}

std::error_code create_dir_all(const fs::path& dir) {
    std::error_code created;
    fs::create_directories(dir, created);
    // Another thread may have made it in the meantime; only a directory counts.
    std::error_code looked;
    // The outcome is decided by what stands there now, so an error from creation is dropped if the
    // directory exists. Otherwise the creation error goes first, as it tells more than the later
    // look.
    if (fs::is_directory(dir, looked)) return {};
    if (created) return created;
    if (looked) return looked;
    return std::make_error_code(std::errc::not_a_directory);
}

Status ensure_dir(const fs::path& dir) {
    if (std::error_code ec = create_dir_all(dir))
        return fail(
            io_error(ec).context(fmt::format("Failed to create directory {}", dir.string())));
    return {};
}

Result<fs::path> parent_created(fs::path file) {
    // A bare file name has no parent, and ensure_dir would fail on the empty path.
    if (file.has_parent_path()) TRY(ensure_dir(file.parent_path()));
    return file;
}

}  // namespace shared::paths
