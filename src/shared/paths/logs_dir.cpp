/*
 * Puts the logs directory under the base and hands back its path only once the directory exists.
 */
#include "shared/paths/logs_dir.hpp"

#include "shared/paths/path_checks.hpp"

namespace shared::paths {

Result<fs::path> get_logs_dir(const fs::path& base) {
    fs::path dir = base / "logs";
    TRY(ensure_dir(dir));
    return dir;
}

}  // namespace shared::paths
