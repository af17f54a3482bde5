// Recursive file listings of a directory tree.
#include "shared/files/files.hpp"

namespace shared::files {

namespace fs = std::filesystem;

namespace {

using Ignore = std::set<fs::path>;

Status walk(const fs::path& dir, const Ignore* ignore, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(io_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (ignore && ignore->contains(p)) continue;
        std::error_code type_ec;
        const fs::file_status own = it->symlink_status(type_ec);
        if (type_ec) continue;  // an entry that cannot be read is skipped
        if (fs::is_symlink(own)) {
            // Only links to regular files count; a linked directory is not entered, so
            // the walk never leaves its tree and no cycle of links can trap it.
            if (fs::is_regular_file(fs::status(p, type_ec))) out.push_back(p);
        } else if (fs::is_directory(own)) {
            TRY(walk(p, ignore, out));
        } else if (fs::is_regular_file(own)) {
            out.push_back(p);
        }
    }
    // A failure to read further entries ends this directory's listing quietly, like
    // an entry that cannot be read.
    return {};
}

Result<std::vector<fs::path>> list(const fs::path& path, const Ignore* ignore) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);  // the starting path may be a link
    std::vector<fs::path> out;
    if (fs::is_regular_file(st)) {
        out.push_back(path);
    } else if (fs::is_directory(st)) {
        TRY(walk(path, ignore, out));
    }
    return out;
}

}  // namespace

Result<std::vector<fs::path>> get_files_in_dir(const fs::path& path) {
    return list(path, nullptr);
}

Result<std::vector<fs::path>> get_files_ignore_paths(const fs::path& path, const Ignore& ignore) {
    return list(path, &ignore);
}

}  // namespace shared::files
