// The local instance store: one meta.json per instance under `instances`, held in
// memory as a list of records, looked up against the last fetched version manifest.
//
// The store is a plain value owned by the launcher screen and used from one thread.
// Its changes save at once; the meta.json files of a save are written in parallel on
// the blocking pool. Failures of single files are logged, never returned: an error
// value means that one of the launcher's own directories could not be made, or that
// a change was refused a name (shared::names::NameTaken) and left the store as it was.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "launcher/config/runtime_config.hpp"
#include "shared/base/error.hpp"
#include "shared/base/json.hpp"
#include "shared/version/extra_version_metadata.hpp"
#include "shared/version/version_manifest.hpp"

namespace launcher::version::instance_storage {

namespace fs = std::filesystem;
using shared::version::extra_version_metadata::AuthBackend;
using shared::version::version_manifest::VersionInfo;

enum class InstanceStatus {
    Missing = 0,   // a manifest entry with no local record
    Outdated = 1,  // files not known to be complete and current
    UpToDate = 2,  // files completely synced
};

std::string_view to_string(InstanceStatus status);

// One instance, as stored in its meta.json.
struct LocalInstance {
    VersionInfo version_info{};
    InstanceStatus status = InstanceStatus::Outdated;
    // The manifest the instance came from; for a packwiz instance the URL of its pack.
    std::optional<std::string> manifest_url{};
    // Present exactly on packwiz instances.
    std::optional<std::string> packwiz_index_hash{};
    std::optional<AuthBackend> packwiz_auth_backend{};
    std::optional<std::string> packwiz_recommended_xmx{};

    // The instance name, compared byte for byte everywhere.
    std::string get_name() const { return version_info.get_name(); }

    // All six keys in declared order, absent values as null.
    static constexpr auto fields = shared::record::table(
        "LocalInstance", shared::record::required("version_info", &LocalInstance::version_info),
        shared::record::required("status", &LocalInstance::status),
        shared::record::optional("manifest_url", &LocalInstance::manifest_url),
        shared::record::optional("packwiz_index_hash", &LocalInstance::packwiz_index_hash),
        shared::record::optional("packwiz_auth_backend", &LocalInstance::packwiz_auth_backend),
        shared::record::optional("packwiz_recommended_xmx",
                                 &LocalInstance::packwiz_recommended_xmx));

    bool operator==(const LocalInstance&) const = default;
};

// Strings "Missing", "Outdated", "UpToDate"; also the one-key form {"Outdated": null}.
[[nodiscard]] shared::Status read_json(const shared::json::Value& v, InstanceStatus& out);
shared::json::Out to_json_value(InstanceStatus status);

// One record from the bytes of a meta.json.
[[nodiscard]] shared::Result<LocalInstance> parse_local_instance(std::string_view text);
// The records of the legacy local_instances.json (a JSON array).
[[nodiscard]] shared::Result<std::vector<LocalInstance>> parse_local_instances(
    std::string_view text);
// The text of a meta.json: two-space indent, raw UTF-8, no final newline.
std::string write_local_instance(const LocalInstance& record);

// The names the instance selector offers.
struct InstanceNames {
    std::vector<std::string> local;   // sorted byte-wise, each once
    std::vector<std::string> remote;  // manifest order, without the local ones
    bool operator==(const InstanceNames&) const = default;
};

// Moves a directory without replacing anything at the target (by default
// shared::files::rename_no_replace); tests put failing ones in.
using RenameFn = std::function<std::error_code(const fs::path& from, const fs::path& to)>;

// Where deleted instances go when the temporary directory is on another volume:
// beside `instances` under the launcher directory, so one rename always reaches it.
inline constexpr std::string_view TRASH_DIR_NAME = "deleted_instances";

struct InstanceStorage {
    std::vector<LocalInstance> instances{};
    std::optional<std::vector<VersionInfo>> remote_versions{};
    std::optional<std::string> remote_manifest_url{};

    // Reads every instances/<dir>/meta.json, moves old-layout directories' files into
    // their `minecraft`, and takes over local_instances.json when no record loads.
    // Fails only when the launcher or instances directory cannot be made.
    [[nodiscard]] static shared::Result<InstanceStorage> load(const config::Config& config);
    // The records of local_instances.json, each written to its meta.json with the
    // built-in manifest URL; the legacy file is removed once every one was written.
    static std::vector<LocalInstance> migrate_from_local_instances(const fs::path& launcher_dir);

    // Removes every record of that name; the others keep their order.
    void remove_by_name(std::string_view name);

    // Refuses a name that is one directory with a record of another name (on macOS's
    // case-insensitive volumes "Foo" and "foo" are): the two would share one meta.json
    // and one game directory. Records of exactly this name are the caller's to keep or
    // replace. Everything that adds a name asks this first.
    [[nodiscard]] shared::Status check_new_name(std::string_view name) const;

    // ---- Lookup against the last fetched manifest (memory only) ----------------

    void set_remote_manifest(std::vector<VersionInfo> versions, std::string url);
    // The record the launcher shows for a name: a copy of the local one, or one made
    // from the manifest's entry with its computed status.
    std::optional<LocalInstance> get_instance(std::string_view name) const;
    InstanceNames get_all_names_for_manifest_url(std::string_view url) const;

    // ---- Changes; each saves -------------------------------------------------

    // Writes the meta.json of every record at once; the first record of a name is the
    // one written. Failures are logged.
    [[nodiscard]] shared::Status safe_save(const config::Config& config) const;
    [[nodiscard]] shared::Status add_local_instance(VersionInfo info, const config::Config& config);
    [[nodiscard]] shared::Status add_packwiz_instance(VersionInfo info, std::string pack_url,
                                                      std::string index_hash,
                                                      std::optional<AuthBackend> auth_backend,
                                                      std::optional<std::string> recommended_xmx,
                                                      const config::Config& config);
    [[nodiscard]] shared::Status mark_downloaded(std::string_view name,
                                                 const config::Config& config);
    // Moves the instance's directory out of `instances` and drops its records. A name
    // that is not one plain path component moves nothing.
    [[nodiscard]] shared::Status delete_instance(std::string_view name,
                                                 const config::Config& config);

    // The directory instances/<name> goes to <temp dir>/<name>_<i> (or, across volumes,
    // to the trash directory) and is removed there in the background. When it cannot
    // be moved at all, its meta.json is removed first and then the rest, so the record
    // never loads again. Fails only for a name that is not one plain path component.
    [[nodiscard]] static shared::Status remove_instance_files(const fs::path& launcher_dir,
                                                              std::string_view name,
                                                              const RenameFn& rename = {});
};

}  // namespace launcher::version::instance_storage
