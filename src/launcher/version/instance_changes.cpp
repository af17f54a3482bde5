// Changes of the store: save, add, mark downloaded, delete.
#include <future>
#include <set>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "launcher/config/directories.hpp"
#include "launcher/version/instance_log.hpp"
#include "launcher/version/instance_storage.hpp"
#include "shared/base/file_io.hpp"
#include "shared/base/files_tree.hpp"
#include "shared/base/names.hpp"
#include "shared/paths/paths.hpp"
#include "shared/runtime/runtime.hpp"

namespace launcher::version::instance_storage {

namespace paths = shared::paths;
namespace runtime = shared::runtime;
using shared::Result;
using shared::Status;

namespace {

// How many numbered names a deleted directory may try before the move gives up.
constexpr int MAX_TARGET_NUMBER = 100000;

// Where one meta.json goes: the instance directory as the file system knows it, so
// that two names of one directory (a case-insensitive volume) share one writer.
struct TargetKey {
    std::set<std::pair<dev_t, ino_t>> dirs;
    std::set<std::string> paths;

    // False when the target was already taken by an earlier record.
    bool claim(const fs::path& dir) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) return dirs.emplace(st.st_dev, st.st_ino).second;
        return paths.insert(dir.string()).second;
    }
};

// Moves `dir` to <root>/<name>_<i> for the first free i. `root` is asked afresh for
// each number (it may be created on demand).
template <class Root>
Result<fs::path> move_to_numbered(const fs::path& dir, std::string_view name, Root&& root,
                                  const RenameFn& rename) {
    for (int i = 0; i < MAX_TARGET_NUMBER; ++i) {
        const fs::path base = TRY(root());
        const fs::path target = base / fmt::format("{}_{}", name, i);
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) continue;  // any failure of the query: free
        const auto moved = runtime::run_blocking([&] { return rename(dir, target); });
        if (!moved) return shared::fail(moved.error());
        if (*moved == std::errc::file_exists) continue;  // taken meanwhile
        if (*moved) return shared::fail(shared::io_error(*moved));
        return target;
    }
    return shared::fail(shared::io_error(std::make_error_code(std::errc::file_exists)));
}

// Nobody waits for this: the user goes on while a large instance is removed.
void remove_in_background(fs::path target) {
    runtime::post_blocking(
        [t = std::move(target)] { return shared::files::remove_tree_no_follow(t); },
        [](Status removed) {
            if (!removed)
                instance_log()->error("Error deleting temporary directory:\n{}",
                                      removed.error().debug());
        });
}

}  // namespace

Status InstanceStorage::safe_save(const config::Config& config) const {
    const fs::path launcher_dir = TRY(config.get_launcher_dir());
    struct Write {
        std::string name;
        std::future<Status> done;
    };
    std::vector<Write> writes;
    TargetKey targets;
    for (const LocalInstance& record : instances) {
        std::string name = record.get_name();
        if (Status plain = paths::check_component(name); !plain) {
            instance_log()->error("Failed to save instance meta for {}: {}", name,
                                  plain.error().debug());
            continue;
        }
        auto path = paths::get_instance_meta_path(launcher_dir, name);
        if (!path) {
            instance_log()->error("Failed to save instance meta for {}: {}", name,
                                  path.error().debug());
            continue;
        }
        // The first record of a name is the one lookups return, so it is the one kept.
        if (!targets.claim(path->parent_path())) continue;
        std::string text = write_local_instance(record);
        writes.push_back(
            {std::move(name), runtime::spawn_blocking([p = std::move(*path), t = std::move(text)] {
                 return shared::files::write_file_atomic(p, t);
             })});
    }
    for (Write& w : writes) {
        const Status written = w.done.get();
        if (!written)
            instance_log()->error("Failed to save instance meta for {}: {}", w.name,
                                  written.error().debug());
    }
    return {};
}

Status InstanceStorage::check_new_name(std::string_view name) const {
    std::vector<std::string> others;
    for (const LocalInstance& record : instances)
        if (std::string n = record.get_name(); n != name) others.push_back(std::move(n));
    return shared::names::check_name_free(name, others);
}

Status InstanceStorage::add_local_instance(VersionInfo info, const config::Config& config) {
    TRY(check_new_name(info.get_name()));
    LocalInstance record;
    record.version_info = std::move(info);
    record.status = InstanceStatus::Outdated;
    instances.push_back(std::move(record));
    return safe_save(config);
}

Status InstanceStorage::add_packwiz_instance(VersionInfo info, std::string pack_url,
                                             std::string index_hash,
                                             std::optional<AuthBackend> auth_backend,
                                             std::optional<std::string> recommended_xmx,
                                             const config::Config& config) {
    TRY(check_new_name(info.get_name()));
    remove_by_name(info.get_name());
    LocalInstance record;
    record.version_info = std::move(info);
    record.status = InstanceStatus::Outdated;
    record.manifest_url = std::move(pack_url);
    record.packwiz_index_hash = std::move(index_hash);
    record.packwiz_auth_backend = std::move(auth_backend);
    record.packwiz_recommended_xmx = std::move(recommended_xmx);
    instances.push_back(std::move(record));
    return safe_save(config);
}

Status InstanceStorage::mark_downloaded(std::string_view name, const config::Config& config) {
    for (LocalInstance& record : instances)
        if (record.packwiz_index_hash && record.get_name() == name) {
            record.status = InstanceStatus::UpToDate;
            return safe_save(config);
        }
    if (remote_versions)
        for (const VersionInfo& entry : *remote_versions)
            if (entry.get_name() == name) {
                TRY(check_new_name(name));
                LocalInstance record;
                record.version_info = entry;
                record.status = InstanceStatus::UpToDate;
                record.manifest_url = remote_manifest_url;
                remove_by_name(name);
                instances.push_back(std::move(record));
                return safe_save(config);
            }
    for (LocalInstance& record : instances)
        if (record.get_name() == name) {
            record.status = InstanceStatus::UpToDate;
            return safe_save(config);
        }
    instance_log()->warn("Tried to mark non-existent version as downloaded: {}", name);
    return {};
}

Status InstanceStorage::delete_instance(std::string_view name, const config::Config& config) {
    const fs::path launcher_dir = TRY(config.get_launcher_dir());
    const bool known = std::any_of(instances.begin(), instances.end(),
                                   [&](const LocalInstance& r) { return r.get_name() == name; });
    if (!known) return {};
    // The user confirmed the deletion: whatever the status, the directory leaves
    // `instances`, or its meta.json would bring the record back at the next start.
    if (paths::is_plain_component(name)) TRY(remove_instance_files(launcher_dir, name));
    remove_by_name(name);
    return safe_save(config);
}

Status InstanceStorage::remove_instance_files(const fs::path& launcher_dir, std::string_view name,
                                              const RenameFn& rename) {
    const RenameFn move = rename ? rename : RenameFn(&shared::files::rename_no_replace);
    TRY(paths::check_component(name));
    // Something other than a directory at instances/<name> holds no record to remove.
    const auto instance_dir = paths::get_instance_dir(launcher_dir, name);
    if (!instance_dir) {
        instance_log()->error("Error moving instance directory:\n{}", instance_dir.error().debug());
        return {};
    }
    const fs::path& dir = *instance_dir;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return {};

    auto to_temp = move_to_numbered(
        dir, name, [] { return ::launcher::utils::get_temp_dir(); }, move);
    if (to_temp) {
        remove_in_background(std::move(*to_temp));
        return {};
    }
    // A temporary directory on another volume cannot take the directory in one
    // rename; the trash beside `instances` is on the launcher directory's own volume.
    if (!shared::is_io_error(to_temp.error(), std::errc::cross_device_link))
        instance_log()->error("Error moving instance directory:\n{}", to_temp.error().debug());
    auto to_trash = move_to_numbered(
        dir, name,
        [&]() -> Result<fs::path> {
            fs::path trash = launcher_dir / TRASH_DIR_NAME;
            TRY(paths::ensure_dir(trash));
            return trash;
        },
        move);
    if (to_trash) {
        remove_in_background(std::move(*to_trash));
        return {};
    }
    instance_log()->error("Error moving instance directory:\n{}", to_trash.error().debug());

    // Removed where it stands, meta.json first: once that is gone the record cannot
    // come back, whatever happens to the rest. This waits, so that a new instance of
    // the same name is never caught by a removal still running.
    const fs::path meta = dir / "meta.json";
    if (::unlink(meta.c_str()) != 0 && errno != ENOENT) {
        instance_log()->error("Error deleting instance directory:\n{}",
                              shared::io_error(shared::errno_code(errno)).debug());
        return {};
    }
    const Status removed =
        runtime::run_blocking([&] { return shared::files::remove_tree_no_follow(dir); });
    if (!removed)
        instance_log()->error("Error deleting instance directory:\n{}", removed.error().debug());
    return {};
}

}  // namespace launcher::version::instance_storage
