/*
 * Turns a game version and an optional loader version into an installed Forge or NeoForge loader.
 * The version is first settled against the published listings, then the installer runs in a
 * directory kept for that pair of versions. The id that the installation reports, not the
 * requested version, names the version JSON to copy and read back. The jars follow into the shared
 * libraries directory under the same relative paths, and their new places are returned along with
 * the metadata.
 */
#include "shared/loader_generator/forge.hpp"

#include "shared/base/file_io.hpp"
#include "shared/files/files.hpp"
#include "shared/loader_generator/vanilla.hpp"
#include "shared/logs.hpp"
#include "shared/paths/paths.hpp"
#include "shared/runtime/runtime.hpp"

#include <fmt/ranges.h>

namespace shared::loader_generator::forge {

namespace {

const std::shared_ptr<spdlog::logger>& forge_log() {
    static const auto l = logs::get("shared::loader_generator::forge");
    return l;
}

// `version` is text for the message and need not be a real version: "recommended" or
// "neoforge:latest" stands there when no build could be chosen.
Error not_found(std::string version, std::string_view game_version) {
    return Error(ForgeError{ForgeError::Kind::ForgeVersionNotFound, std::move(version),
                            std::string(game_version)});
}

// `from` copied whole to `to`, which is replaced by a rename: a link planted at
// `to` is replaced, never written through.
Status copy_replacing(const fs::path& from, const fs::path& to) {
    const std::string bytes = TRY(files::read_whole_file(from));
    return files::write_file_atomic(to, bytes);
}

}  // namespace

std::string_view display_name(Loader loader) {
    return loader == Loader::Forge ? "Forge" : "Neoforge";
}

// Part of paths, not just a label: it names the ".forge" or ".neoforge" directory and begins the
// installer's file name. Changing it would lose sight of existing installations and alter the
// download address.
std::string_view debug_name(Loader loader) {
    return loader == Loader::Forge ? "forge" : "neoforge";
}

std::string error_display(const ForgeError& e) {
    switch (e.kind) {
        case ForgeError::Kind::NoForgeProfiles:
            return "No forge profiles found";
        case ForgeError::Kind::ForgeVersionNotFound:
            return fmt::format("Forge version {} not found for minecraft {}", e.version,
                               e.game_version);
    }
    // Reached when `kind` matches no case above, so that the function returns a value on every
    // path.
    return "No forge profiles found";
}

std::string error_debug(const ForgeError& e) {
    switch (e.kind) {
        case ForgeError::Kind::NoForgeProfiles:
            return "NoForgeProfiles";
        case ForgeError::Kind::ForgeVersionNotFound:
            return fmt::format("ForgeVersionNotFound({:?}, {:?})", e.version, e.game_version);
    }
    return "NoForgeProfiles";
}

Result<std::string> get_forge_version(std::string_view game_version,
                                      const std::optional<std::string>& requested, Loader loader,
                                      const ForgeHosts& hosts, std::stop_token stop) {
    // Stays empty until a listing confirms the chosen version; the code after both branches turns
    // an empty value into the not-found error.
    std::optional<std::string> found;
    if (loader == Loader::NeoForge) {
        const auto meta = TRY(NeoforgeMavenMetadata::fetch(hosts.neoforge_maven, stop));
        std::string chosen;
        if (!requested) {
            forge_log()->info("Version not set, using latest");
            // Gives nothing when no listed build matches the game version, which ends the search
            // here instead of looking up an empty version.
            auto newest = newest_version(meta.get_matching_versions(game_version));
            if (!newest) return fail(not_found("neoforge:latest", game_version));
            chosen = std::move(*newest);
        } else {
            chosen = *requested;
        }
        // The lookup covers a requested build as well as a chosen one. `game_version` takes no
        // part in it, as NeoForge builds are listed by their own version alone.
        if (meta.has_version(chosen)) found = std::move(chosen);
    } else {
        // Fetched even for a requested version: without it the generation fails.
        const auto promotions = TRY(ForgePromotions::fetch(hosts.forge_files, stop));
        std::string chosen;
        if (!requested) {
            forge_log()->info("Version not set, using \"{}\"", "recommended");
            auto recommended = promotions.get_latest_version(game_version, "recommended");
            if (!recommended) return fail(not_found("recommended", game_version));
            chosen = std::move(*recommended);
        } else {
            chosen = *requested;
        }
        const auto maven = TRY(ForgeMavenMetadata::fetch(hosts.forge_files, stop));
        // Some Forge builds repeat the game version at the end. For game version "1.7.10" and
        // version "10.13.4.1614", the plain form is looked up first, then "10.13.4.1614-1.7.10".
        if (maven.has_version(game_version, chosen)) {
            found = std::move(chosen);
        } else if (std::string repeated = fmt::format("{}-{}", chosen, game_version);
                   maven.has_version(game_version, repeated)) {
            // The longer form is what gets returned, because the installer's address and file name
            // are built from this value and must match the listing.
            found = std::move(repeated);
        }
    }
    if (found) return *found;
    // "default" is reported when none was requested and the recommended build is missing from the
    // Maven listing.
    const std::string reported = requested ? *requested : "default";
    forge_log()->error("{} version {} not found for minecraft {}", display_name(loader), reported,
                       game_version);
    return fail(not_found(reported, game_version));
}

Result<generator::GeneratorResult> ForgeGenerator::generate(const std::filesystem::path& base_dir,
                                                            std::stop_token stop) const {
    const std::string& game_version = version_info.id;
    const std::string_view shown = display_name(loader);
    forge_log()->info("Generating {} instance \"{}\", minecraft version {}", shown, name,
                      game_version);

    forge_log()->info("Downloading vanilla version metadata");
    auto vanilla = TRY(vanilla::read_or_download_base(version_info, base_dir, stop));
    const fs::path versions_dir = TRY(paths::get_versions_dir(base_dir));

    const std::string loader_ver =
        TRY(get_forge_version(game_version, loader_version, loader, hosts, stop));
    forge_log()->info("Using {} version {}", shown, loader_ver);

    // Both versions come from outside: together they must make one plain name.
    const std::string install_name = fmt::format("{}-{}", game_version, loader_ver);
    TRY(paths::check_component(install_name));
    // For Forge "47.2.0" on "1.20.1" this is ".forge/1.20.1-47.2.0" below the base directory. Each
    // pair of versions has its own directory, so installers do not mix their output and a later
    // run can find the finished one.
    const fs::path install_dir =
        base_dir / fmt::format(".{}", debug_name(loader)) / fs::path(install_name);
    const fs::path java_dir = TRY(paths::get_java_dir(base_dir));

    // An unset handle is replaced by a counter that shows nothing, so the installation gets a
    // usable one either way.
    const progress::CounterHandle bar =
        progress_bar ? progress_bar : progress::CounterHandle(progress::no_progress_bar());
    const std::string installed = TRY(install_forge(install_dir, java_dir, loader_ver, bar, vanilla,
                                                    loader, hosts, installer, stop));

    forge_log()->info("Copying version metadata");
    // `installed` may differ from `install_name`: it is the id taken from the installer's profile,
    // and the installation's directory and JSON file are both named after it.
    const fs::path metadata_path = TRY(paths::get_metadata_path(versions_dir, installed));
    TRY(copy_replacing(
        install_dir / "versions" / fs::path(installed) / fs::path(installed + ".json"),
        metadata_path));
    // Read from the launcher's copy, so the copy above has to come first.
    auto metadata =
        TRY(version::version_metadata::VersionMetadata::read_local(versions_dir, installed));

    const fs::path install_libs = install_dir / "libraries";
    std::vector<fs::path> found;
    for (const fs::path& p : TRY(files::get_files_in_dir(install_libs))) {
        std::error_code ec;
        // A failed status query makes `is_regular_file` return false, so such an entry is skipped
        // and not reported. The extension is compared exactly: "a.jar" passes, "a.JAR" does not.
        if (!fs::is_regular_file(p, ec) || p.extension() != ".jar") continue;
        auto rel = paths::relative_below(p, install_libs);
        // The listing never leaves the tree; a name it cannot place is refused.
        if (!rel || !paths::is_plain_relative(rel->generic_string()))
            return fail(Error(paths::PathOutsideRoot{p.string()}));
        // Kept relative because the same path is used on both sides: "net/x/x.jar" is read below
        // `install_libs` and written below `libraries_dir`. The list is complete before the first
        // copy, so a refused name stops the generation with no library copied.
        found.push_back(std::move(*rel));
    }
    forge_log()->info("Found {} extra {} libs", found.size(), shown);
    std::vector<std::string> shown_paths;
    for (const auto& rel : found) shown_paths.push_back(rel.generic_string());
    forge_log()->debug("Extra {} libs: {}", shown, shown_paths);

    const fs::path libraries_dir = TRY(paths::get_libraries_dir(base_dir));
    generator::GeneratorResult out;
    for (const fs::path& rel : found) {
        const fs::path target = TRY(paths::parent_created(libraries_dir / rel));
        TRY(copy_replacing(install_libs / rel, target));
        // Recorded after the copy has succeeded, and as the path in the shared directory, not the
        // one in the installation.
        out.extra_libs_paths.push_back(target);
    }

    // Saved before `metadata` is moved into the result below.
    TRY(vanilla::save_version_metadata(metadata, versions_dir));
    forge_log()->info("{} version \"{}\" generated", shown, name);
    out.metadata.push_back(std::move(vanilla));
    out.metadata.push_back(std::move(metadata));
    return out;
}

}  // namespace shared::loader_generator::forge
