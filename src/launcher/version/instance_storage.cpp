// Loading the store (with the legacy layouts) and the lookups against the manifest.
#include "launcher/version/instance_storage.hpp"

#include <algorithm>
#include <set>

#include "launcher/version/instance_log.hpp"
#include "shared/base/file_io.hpp"
#include "shared/base/files_tree.hpp"
#include "shared/base/text.hpp"
#include "shared/paths/paths.hpp"

namespace launcher::version::instance_storage {

namespace paths = shared::paths;
using shared::Result;

namespace {

// A directory name as text; bytes that are not UTF-8 become U+FFFD.
std::string lossy_name(const fs::path& p) {
    return shared::text::lossy_utf8(p.filename().native());
}

// Old layout: the game files lie directly in the instance directory. Everything at its
// top but `minecraft` goes into `minecraft`; nothing already there is replaced.
void move_into_minecraft(const fs::path& launcher_dir, const fs::path& dir,
                         std::string_view dir_name) {
    // The listing is finished before the first rename, because a directory changed while it is
    // being iterated may or may not show the changed entries.
    std::vector<std::pair<fs::path, fs::path>> entries;  // file name, path
    {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) {
            instance_log()->warn("Failed to read instance dir {:?}: {}", dir.string(),
                                 shared::io_error(ec).debug());
            return;
        }
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            // A listing that breaks off part way keeps what it gathered so far, and those entries
            // are still moved below.
            if (ec) break;
            fs::path name = it->path().filename();
            // This is the target of the move; a directory cannot be renamed into itself.
            if (name == "minecraft") continue;
            entries.emplace_back(std::move(name), it->path());
        }
    }
    auto game_dir = paths::get_minecraft_dir(launcher_dir, dir_name);
    if (!game_dir) {
        // One odd directory (say a file named `minecraft` in it) must not keep the
        // launcher from starting: the directory is left as it is.
        instance_log()->warn("Failed to read instance dir {:?}: {}", dir.string(),
                             game_dir.error().debug());
        return;
    }
    for (const auto& [name, from] : entries) {
        const fs::path to = *game_dir / name;
        // A name already present in `minecraft`, or any other failure, costs only this one entry:
        // it stays where it was and the loop goes on. load_entry comes here on each load while the
        // directory has no meta.json, so what is left over is tried again then.
        if (std::error_code ec = shared::files::rename_no_replace(from, to))
            instance_log()->warn("Failed to move {:?} -> {:?}: {}", from.string(), to.string(),
                                 shared::io_error(ec).debug());
    }
}

// The record of one entry of the instances directory, when it has a valid one.
std::optional<LocalInstance> load_entry(const fs::path& launcher_dir, const fs::path& entry) {
    // With `ec` passed, a failed check gives false instead of throwing, so an unreadable entry is
    // passed over like a plain file.
    std::error_code ec;
    if (!fs::is_directory(entry, ec)) return std::nullopt;  // links are followed
    const std::string dir_name = lossy_name(entry);
    auto meta = paths::get_instance_meta_path(launcher_dir, dir_name);
    if (!meta) {
        instance_log()->warn("Failed to read instance dir {:?}: {}", entry.string(),
                             meta.error().debug());
        return std::nullopt;
    }
    // The presence of meta.json is what marks the current layout. A file that is there but cannot
    // be read or parsed yields no record, and the directory is then left untouched rather than
    // taken for an old one.
    if (fs::exists(*meta, ec)) {
        auto text = shared::files::read_regular_file(*meta);
        if (!text) return std::nullopt;
        auto record = parse_local_instance(*text);
        if (!record) return std::nullopt;
        return std::move(*record);
    }
    // A rearranged directory gives no record by itself. Its record can still come from
    // local_instances.json, which load turns to when no entry had one.
    move_into_minecraft(launcher_dir, entry, dir_name);
    return std::nullopt;
}

}  // namespace

Result<InstanceStorage> InstanceStorage::load(const config::Config& config) {
    const fs::path launcher_dir = TRY(config.get_launcher_dir());
    const fs::path instances_dir = TRY(paths::get_instances_dir(launcher_dir));

    InstanceStorage store;
    std::error_code ec;
    fs::directory_iterator it(instances_dir, ec);
    // Failing to open the directory is first treated as its not existing yet: it is created and
    // opened once more. If that fails too, the caller gets an empty store as a success, and the
    // legacy file is not looked at.
    if (ec) {
        if (std::error_code made = paths::create_dir_all(instances_dir))
            instance_log()->error("Failed to create instances directory: {}",
                                  shared::io_error(made).debug());
        it = fs::directory_iterator(instances_dir, ec);
        if (ec) {
            instance_log()->error("Failed to read instances directory: {}",
                                  shared::io_error(ec).debug());
            return store;
        }
    }
    // The iteration order of a directory is unspecified, so the order of `instances` can differ
    // between runs.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (auto record = load_entry(launcher_dir, it->path()))
            store.instances.push_back(std::move(*record));
    }
    // One loaded record is enough to leave the legacy file alone. The migration has to follow the
    // loop: it writes a meta.json into the instance directories, and load_entry would then no
    // longer see them as old-layout ones and would not move their files.
    if (store.instances.empty()) store.instances = migrate_from_local_instances(launcher_dir);
    return store;
}

std::vector<LocalInstance> InstanceStorage::migrate_from_local_instances(
    const fs::path& launcher_dir) {
    auto legacy = paths::get_local_instances_path(launcher_dir);
    if (!legacy) {
        instance_log()->warn("Failed to read legacy local_instances.json, skipping migration: {}",
                             legacy.error().debug());
        return {};
    }
    std::error_code ec;
    // No legacy file is an ordinary state, so it is not logged.
    if (!fs::exists(*legacy, ec)) return {};
    auto text = shared::files::read_regular_file(*legacy);
    if (!text) {
        instance_log()->warn("Failed to read legacy local_instances.json, skipping migration: {}",
                             text.error().debug());
        return {};
    }
    auto records = parse_local_instances(*text);
    if (!records) {
        instance_log()->warn("Failed to parse legacy local_instances.json, skipping migration: {}",
                             records.error().debug());
        return {};
    }
    const std::string manifest_url = config::runtime_config::provide_default_version_manifest_url();
    bool all_written = true;
    for (LocalInstance& record : *records) {
        // Replaces whatever URL the legacy record carried. It is set before the write so that the
        // file and the returned record agree.
        record.manifest_url = manifest_url;
        const std::string name = record.get_name();
        // The lambda gives TRY a function to return from: a failure ends the writing of this
        // record only, and the loop continues with the next one.
        auto written = [&]() -> shared::Status {
            // The name is text from a file and is about to become a directory name, so it is
            // checked before a path is built from it.
            TRY(paths::check_component(name));
            const fs::path meta = TRY(paths::get_instance_meta_path(launcher_dir, name));
            return shared::files::write_file_atomic(meta, write_local_instance(record));
        }();
        if (!written) {
            all_written = false;
            instance_log()->warn("Failed to write per-instance meta for {}: {}", name,
                                 written.error().debug());
        }
    }
    // The legacy file is the only copy of a record that could not be written.
    if (all_written) {
        fs::remove(*legacy, ec);
        if (ec)
            instance_log()->warn("Failed to remove legacy local_instances.json: {}",
                                 shared::io_error(ec).debug());
    } else {
        instance_log()->warn(
            "Keeping legacy local_instances.json: not every instance could be written to its "
            "own meta.json");
    }
    // Records whose write failed are returned too, so they are in the store for this run. The move
    // is needed because `*records` is an lvalue inside the Result and would otherwise be copied.
    return std::move(*records);
}

// Changes the list in memory only; no file is touched and nothing is saved.
void InstanceStorage::remove_by_name(std::string_view name) {
    std::erase_if(instances, [&](const LocalInstance& r) { return r.get_name() == name; });
}

// The list and its URL are replaced together because get_instance relies on the pair: it compares
// local records with the URL and stamps it on records made from the list.
void InstanceStorage::set_remote_manifest(std::vector<VersionInfo> versions, std::string url) {
    remote_versions = std::move(versions);
    remote_manifest_url = std::move(url);
}

std::optional<LocalInstance> InstanceStorage::get_instance(std::string_view name) const {
    const auto local = std::find_if(instances.begin(), instances.end(),
                                    [&](const LocalInstance& r) { return r.get_name() == name; });
    const LocalInstance* l = local == instances.end() ? nullptr : &*local;
    // A packwiz record is returned before the manifest is consulted, so an entry of the same name
    // there cannot replace it or change its status.
    if (l && l->packwiz_index_hash) return *l;
    // A record from another manifest only shares its name with the entry here, so it is not
    // compared with it. A record without a URL goes on to the comparison.
    if (l && remote_manifest_url && l->manifest_url && *l->manifest_url != *remote_manifest_url)
        return *l;
    if (remote_versions) {
        const auto remote =
            std::find_if(remote_versions->begin(), remote_versions->end(),
                         [&](const VersionInfo& v) { return v.get_name() == name; });
        if (remote != remote_versions->end()) {
            LocalInstance made;
            made.version_info = *remote;
            made.manifest_url = remote_manifest_url;
            // The status is computed by comparison, not taken from the local record: no record
            // gives Missing, an equal version_info UpToDate, a differing one Outdated.
            made.status = !l                           ? InstanceStatus::Missing
                          : l->version_info == *remote ? InstanceStatus::UpToDate
                                                       : InstanceStatus::Outdated;
            return made;
        }
    }
    // Reached when no manifest has been set or it does not list the name; the local record is then
    // shown with its stored status.
    if (l) return *l;
    return std::nullopt;
}

// `url` filters the local names only; the remote ones come from the manifest last set. With
// records a (no URL), b (U) and c (V) and a manifest listing c, b, d, asking for U gives local a,
// b and remote c, d: c counts as remote because its record belongs to V.
InstanceNames InstanceStorage::get_all_names_for_manifest_url(std::string_view url) const {
    // std::string orders by unsigned bytes, so the set is sorted byte-wise.
    std::set<std::string> local;
    for (const LocalInstance& r : instances)
        if (!r.manifest_url || *r.manifest_url == url) local.insert(r.get_name());
    InstanceNames names;
    names.local.assign(local.begin(), local.end());
    if (remote_versions)
        for (const VersionInfo& v : *remote_versions) {
            std::string name = v.get_name();
            if (!local.contains(name)) names.remote.push_back(std::move(name));
        }
    return names;
}

}  // namespace launcher::version::instance_storage
