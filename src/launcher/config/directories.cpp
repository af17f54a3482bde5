/*
 * Resolves the launcher's data and temporary directories, creating them on the way. Both normally
 * end in the lower-cased launcher name; when the temporary one cannot be made private, a folder
 * inside the data directory takes its place, so get_temp_dir can also fail with get_data_dir's
 * error. Nothing is cached: each call goes to the disk again.
 */
#include "launcher/config/directories.hpp"

#include <fmt/format.h>

#include "launcher/config/build_config.hpp"
#include "shared/base/files_tree.hpp"
#include "shared/logs.hpp"
#include "shared/paths/path_checks.hpp"
#include "shared/platform/platform.hpp"

namespace launcher::utils {

namespace fs = std::filesystem;

shared::Result<fs::path> get_data_dir() {
    auto base = shared::platform::user_data_dir();
    if (!base) return shared::fail("Failed to get data directory");
    fs::path dir = *base / config::build_config::get_lower_launcher_name();
    if (std::error_code ec = shared::paths::create_dir_all(dir))
        return shared::fail(shared::io_error(ec).context(
            fmt::format("Failed to create data directory {}", dir.string())));
    return dir;
}

shared::Result<fs::path> get_temp_dir() {
    fs::path dir = shared::platform::temp_dir() / config::build_config::get_lower_launcher_name();
    auto own = shared::files::ensure_private_dir(dir);
    if (own) return dir;
    // In a shared temporary directory another user may have made it first; what we put
    // there (deleted instances, the update) must be ours alone.
    fs::path fallback = TRY(get_data_dir()) / "temp";
    shared::logs::get("launcher::utils")
        ->warn("Not using the temporary directory {} ({}); using {}", dir.string(),
               own.error().display(), fallback.string());
    // The fallback must pass the same check as the first choice. There is no third place to try,
    // so a failure here goes to the caller.
    if (auto s = shared::files::ensure_private_dir(fallback); !s)
        return shared::fail(std::move(s).error().context(
            fmt::format("Failed to create temporary directory {}", fallback.string())));
    return fallback;
}

}  // namespace launcher::utils
