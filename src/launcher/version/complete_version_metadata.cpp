/*
 * Resolves one instance's version by walking from its own metadata up through its parents, then
 * answers questions about the result. read_or_download first refreshes the files on disk and then
 * hands over to read_local, which builds the chain that the getters work on. Those getters read
 * either end of that chain: identity and main class come from the last element, while assets, Java
 * version and client download come from the first. Arguments and libraries are merged across the
 * whole chain, in opposite directions.
 */
#include "launcher/version/complete_version_metadata.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "launcher/version/overrides.hpp"
#include "shared/base/file_io.hpp"
#include "shared/base/json.hpp"
#include "shared/base/text.hpp"
#include "shared/paths/paths.hpp"
#include "shared/progress.hpp"

namespace launcher::version::complete_version_metadata {

namespace paths = shared::paths;
namespace vm = shared::version::version_metadata;
using shared::fail;

std::string error_display(VersionMetadataError e) {
    switch (e) {
        case VersionMetadataError::MissingAssetIndex:
            return "Missing asset index";
        case VersionMetadataError::MissingClientDownload:
            return "Missing client download";
    }
    // Reached only by a value outside the enumerators. With no default case, a compiler can warn
    // when a new enumerator is not handled.
    return "";
}

std::string error_debug(VersionMetadataError e) {
    switch (e) {
        case VersionMetadataError::MissingAssetIndex:
            return "MissingAssetIndex";
        case VersionMetadataError::MissingClientDownload:
            return "MissingClientDownload";
    }
    return "";
}

namespace {

// The getters that return a reference need a string that outlives the call when the chain is
// empty.
const std::string EMPTY;

// The name is checked before it becomes part of a path, and the text is checked as UTF-8 before it
// reaches the JSON parser, so bad bytes give an I/O error rather than a parse result.
Result<ExtraVersionMetadata> read_extra(const fs::path& launcher_dir, std::string_view name) {
    TRY(paths::check_component(name));
    const fs::path dir = TRY(paths::get_versions_extra_dir(launcher_dir));
    const fs::path path = TRY(paths::get_extra_metadata_path(dir, name));
    const std::string text = TRY(shared::files::read_regular_file(path));
    if (!shared::text::is_valid_utf8(text))
        return fail(shared::io_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                     "stream did not contain valid UTF-8"));
    return shared::json::from_str<ExtraVersionMetadata>(text);
}

}  // namespace

Result<CompleteVersionMetadata> CompleteVersionMetadata::read_local(const fs::path& launcher_dir,
                                                                    const VersionInfo& info) {
    const fs::path versions_dir = TRY(paths::get_versions_dir(launcher_dir));
    std::vector<VersionMetadata> chain;
    std::unordered_set<std::string> seen;
    std::string id = info.id;
    while (true) {
        // Each parent id comes from a file's content, so it is checked on every round, before it
        // is used to find the next file.
        TRY(paths::check_component(id));
        // With a inheriting from b and b from a, the third round finds a already in the set and
        // fails; without this the loop would never end.
        if (!seen.insert(id).second)
            return fail("Version {:?} inherits from itself through its parents", id);
        VersionMetadata meta = TRY(VersionMetadata::read_local(versions_dir, id));
        // Copied out first, because the next line moves meta into the chain.
        std::optional<std::string> parent = meta.inherits_from;
        chain.push_back(std::move(meta));
        if (!parent) break;
        id = std::move(*parent);
    }
    // The walk collected the instance's own version first; the getters rely on the root being at
    // the front.
    std::reverse(chain.begin(), chain.end());

    std::optional<ExtraVersionMetadata> extra;
    if (info.extra_metadata_url && info.extra_metadata_sha1)
        extra = TRY(read_extra(launcher_dir, info.get_name()));
    return CompleteVersionMetadata{
        .name = info.get_name(), .versions = std::move(chain), .extra = std::move(extra)};
}

Result<CompleteVersionMetadata> CompleteVersionMetadata::read_or_download(
    const fs::path& launcher_dir, const VersionInfo& info, std::stop_token stop,
    const shared::adaptive_download::Settings& download) {
    const fs::path versions_dir = TRY(paths::get_versions_dir(launcher_dir));
    const fs::path versions_extra_dir = TRY(paths::get_versions_extra_dir(launcher_dir));
    std::vector<shared::files::CheckEntry> entries;
    for (const auto& meta : info.get_metadata_info())
        entries.push_back(TRY(VersionMetadata::get_check_entry(meta, versions_dir)));
    if (auto extra = TRY(ExtraVersionMetadata::get_check_entry(info, versions_extra_dir)))
        entries.push_back(std::move(*extra));
    // Only the entries that need fetching come back from the check, and only they are passed to
    // the download.
    auto missing = TRY(shared::files::get_download_entries(
        std::move(entries), shared::progress::no_progress_bar(), stop));
    TRY(shared::adaptive_download::download_files(
        std::move(missing), shared::progress::no_progress_bar(), download, stop));
    return read_local(launcher_dir, info);
}

const std::string& CompleteVersionMetadata::get_id() const {
    return versions.empty() ? EMPTY : versions.back().id;
}

const std::string& CompleteVersionMetadata::get_parent_id() const {
    return versions.empty() ? EMPTY : versions.front().id;
}

Result<AssetIndex> CompleteVersionMetadata::get_asset_index() const {
    if (versions.empty() || !versions.front().asset_index)
        return fail(VersionMetadataError::MissingAssetIndex);
    return *versions.front().asset_index;
}

std::string CompleteVersionMetadata::get_java_version() const {
    if (versions.empty() || !versions.front().java_version) return "8";
    return std::to_string(versions.front().java_version->major_version);
}

Result<shared::files::CheckEntry> CompleteVersionMetadata::get_client_check_entry(
    const fs::path& launcher_dir) const {
    if (versions.empty() || !versions.front().downloads || !versions.front().downloads->client)
        return fail(VersionMetadataError::MissingClientDownload);
    // The file is named after the instance's own id although the download entry belongs to the
    // root, so instances with different ids that share a root keep separate jars.
    fs::path jar = TRY(paths::get_client_jar_path(launcher_dir, get_id()));
    return versions.front().downloads->client->get_check_entry(std::move(jar));
}

Result<Arguments> CompleteVersionMetadata::get_arguments() const {
    if (versions.empty()) return fail("The version chain is empty");
    Arguments out = TRY(versions.front().get_arguments());
    for (auto it = versions.begin() + 1; it != versions.end(); ++it) {
        // Root [A] and a child adding [B] give [A, B]; a further version with only legacy
        // arguments [C] replaces both, giving [C]. A version holding both forms is treated as the
        // new form, and one with neither changes nothing.
        if (it->arguments) {
            out.game.insert(out.game.end(), it->arguments->game.begin(), it->arguments->game.end());
            out.jvm.insert(out.jvm.end(), it->arguments->jvm.begin(), it->arguments->jvm.end());
        } else if (it->minecraft_arguments) {
            out = TRY(it->get_arguments());
        }
    }
    return out;
}

const std::string& CompleteVersionMetadata::get_main_class() const {
    return versions.empty() ? EMPTY : versions.back().main_class;
}

Result<std::vector<Library>> CompleteVersionMetadata::get_libraries_with_overrides() const {
    std::vector<Library> out;
    std::unordered_map<std::string, std::string> first_version;
    // Walks from the instance's own version to the root, so that a child's choice of library
    // version is recorded before its parents' choices.
    for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
        std::vector<Library> libraries = TRY(overrides::with_overrides(it->libraries, it->id));
        for (Library& lib : libraries) {
            // Skipped before the key is recorded, so a library for another platform cannot
            // displace one that applies here.
            if (!lib.applies_to_os(vm::TARGET_OS, vm::TARGET_ARCH)) continue;
            // A name without ":" has no version part: it is its own key.
            auto [key, version] =
                lib.get_name_and_version().value_or(std::pair{lib.name, std::string()});
            auto [known, inserted] = first_version.try_emplace(std::move(key), version);
            // If the child lists version 2.0 of a library, a parent's 1.0 is dropped, but another
            // entry that also has 2.0 is kept. Entries of equal version are therefore not merged,
            // and callers may see the same name more than once.
            if (!inserted && known->second != version) continue;
            out.push_back(std::move(lib));
        }
    }
    return out;
}

}  // namespace launcher::version::complete_version_metadata
