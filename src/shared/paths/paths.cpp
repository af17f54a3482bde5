/*
 * Maps each part of the launcher's layout to a path under a given base and creates the directories
 * on the way. Getters that take an id or name check it before they create anything, directly or
 * through a get_rel function that builds the relative text. Directory getters end in dir_created,
 * file getters in parent_created, so a file itself is never created. The only shared state is the
 * mutex around the move of the old instances directory.
 */
#include "shared/paths/paths.hpp"

#include <mutex>

namespace shared::paths {

namespace {

// Passes the path through only after ensure_dir succeeds, so a caller holding a path can rely on
// the directory having been there.
Result<fs::path> dir_created(fs::path dir) {
    TRY(ensure_dir(dir));
    return dir;
}

// Keeps the existence checks and the rename together: without it, two threads could both see the
// old directory, and the second rename would fail. It covers threads of this process only.
std::mutex legacy_rename_mutex;

// The instances directory was once called modpacks; move it on first sight.
Status migrate_legacy_instances(const fs::path& base) {
    std::lock_guard lock(legacy_rename_mutex);
    const fs::path legacy = base / "modpacks";
    const fs::path current = base / "instances";
    std::error_code ec;
    // Links are followed: a dangling modpacks link is no legacy directory.
    const bool legacy_exists = fs::exists(legacy, ec);
    // exists follows links and reports a dangling one as missing, so is_symlink is asked too. An
    // instances link with no target thus counts as present and the rename is not tried.
    const bool current_exists = fs::exists(current, ec) || fs::is_symlink(current, ec);
    if (legacy_exists && !current_exists) {
        fs::rename(legacy, current, ec);
        if (ec) return fail(io_error(ec).context("Failed to rename modpacks directory"));
    }
    return {};
}

}  // namespace

Result<fs::path> get_java_dir(const fs::path& base) {
    return dir_created(base / "java");
}

Result<fs::path> get_natives_dir(const fs::path& base, std::string_view id) {
    TRY(check_component(id));
    return dir_created(base / "natives" / fs::path(id));
}

Result<fs::path> get_instances_dir(const fs::path& base) {
    // The move has to come before creation: once instances exists, even empty, modpacks is left
    // where it is.
    TRY(migrate_legacy_instances(base));
    return dir_created(base / "instances");
}

Result<fs::path> get_instance_dir(const fs::path& base, std::string_view name) {
    // The name is checked ahead of the move, so a bad name changes nothing on disk.
    TRY(check_component(name));
    TRY(migrate_legacy_instances(base));
    return dir_created(base / "instances" / fs::path(name));
}

Result<fs::path> get_instance_meta_path(const fs::path& base, std::string_view name) {
    fs::path dir = TRY(get_instance_dir(base, name));
    return parent_created(dir / "meta.json");
}

Result<fs::path> get_minecraft_dir(const fs::path& base, std::string_view name) {
    std::string rel = TRY(get_rel_minecraft_dir(name));
    return dir_created(base / fs::path(rel));
}

Result<fs::path> get_versions_dir(const fs::path& base) {
    return dir_created(base / "versions");
}

Result<fs::path> get_metadata_path(const fs::path& versions_dir, std::string_view id) {
    std::string rel = TRY(get_rel_metadata_path(id));
    // For id "1.20" this creates versions_dir/1.20 and returns versions_dir/1.20/1.20.json.
    return parent_created(versions_dir / fs::path(rel));
}

Result<fs::path> get_client_jar_path(const fs::path& base, std::string_view id) {
    TRY(check_component(id));
    fs::path versions = TRY(get_versions_dir(base));
    std::string file(id);
    // The ending is appended as text because ids may hold dots: replacing the extension of
    // "1.20.1" would give "1.20.jar".
    file += ".jar";
    return parent_created(versions / fs::path(id) / fs::path(file));
}

Result<fs::path> get_versions_extra_dir(const fs::path& base) {
    return dir_created(base / "versions_extra");
}

Result<fs::path> get_extra_metadata_path(const fs::path& versions_extra_dir,
                                         std::string_view name) {
    std::string rel = TRY(get_rel_extra_metadata_path(name));
    return parent_created(versions_extra_dir / fs::path(rel));
}

Result<fs::path> get_libraries_dir(const fs::path& base) {
    return dir_created(base / "libraries");
}

Result<fs::path> get_authlib_injector_path(const fs::path& base) {
    fs::path libraries = TRY(get_libraries_dir(base));
    return parent_created(libraries / "authlib-injector.jar");
}

Result<fs::path> get_auth_data_path(const fs::path& base) {
    // The file sits directly in the base, so the directory created here is the base itself.
    return parent_created(base / "auth_data.json");
}

Result<fs::path> get_local_instances_path(const fs::path& base) {
    return parent_created(base / "local_instances.json");
}

Result<fs::path> get_asset_index_path(const fs::path& assets_dir, std::string_view id) {
    TRY(check_component(id));
    std::string file(id);
    file += ".json";
    // Creates the indexes directory under assets_dir if needed; the index file is left to the
    // caller.
    return parent_created(assets_dir / "indexes" / fs::path(file));
}

std::string get_rel_versions_dir() {
    return "versions";
}

Result<std::string> get_rel_metadata_path(std::string_view id) {
    TRY(check_component(id));
    // The id names both the directory and the file, so one check covers both uses. The result is
    // relative to the versions directory, not to the base.
    return fmt::format("{}/{}.json", id, id);
}

Result<std::string> get_rel_minecraft_dir(std::string_view name) {
    TRY(check_component(name));
    // Unlike the metadata path, this one starts at the base, and get_minecraft_dir joins it there.
    return fmt::format("instances/{}/minecraft", name);
}

std::string get_rel_versions_extra_dir() {
    return "versions_extra";
}

Result<std::string> get_rel_extra_metadata_path(std::string_view name) {
    TRY(check_component(name));
    // A name of the full 214 bytes becomes 219 with ".json", which leaves exactly the 36 bytes of
    // the longest temporary suffix within 255.
    return fmt::format("{}.json", name);
}

}  // namespace shared::paths
