/*
 * Locates the launcher's per-user data directory and its directory under the system's temporary
 * path, creating each on demand. Both end in the lower-cased launcher name. A failed creation
 * comes back as an error that names the path; get_data_dir also fails when the platform gives no
 * per-user base.
 */
#include "launcher/directories.hpp"

#include <fmt/format.h>

#include "launcher/config/build_config.hpp"
#include "shared/path_checks.hpp"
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
    if (std::error_code ec = shared::paths::create_dir_all(dir))
        return shared::fail(shared::io_error(ec).context(
            fmt::format("Failed to create temporary directory {}", dir.string())));
    return dir;
}

}  // namespace launcher::utils
