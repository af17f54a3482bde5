#include "shared/generate/extra.hpp"

#include <system_error>

#include "shared/files/files.hpp"
#include "shared/logs.hpp"
#include "shared/paths/paths.hpp"
#include "shared/progress.hpp"
#include "shared/utils/file_urls.hpp"

namespace shared::generate::extra {

namespace {

namespace evm = version::extra_version_metadata;
using version::version_metadata::Download;
using version::version_metadata::Library;
using version::version_metadata::LibraryDownloads;

const std::shared_ptr<spdlog::logger>& extra_log() {
    static const auto l = logs::get("shared::generate::extra");
    return l;
}

// The path as text with "/" between components, whatever the platform's separator.
std::string generic_text(const fs::path& p) {
    std::string s = p.generic_string();
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// "src/./mods" and "src/mods/" name one directory: the skip set compares the
// paths a listing yields, which never hold such segments.
fs::path normal_dir(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
}

}  // namespace

std::string error_display(const ExtraForgeLibsError& e) {
    return fmt::format("Bad library name: {}", e.stem);
}
std::string error_debug(const ExtraForgeLibsError& e) {
    return fmt::format("BadLibraryName(\"{}\")", e.stem);
}

Result<std::vector<evm::Object>> get_objects(const fs::path& source_dir, const fs::path& dir,
                                             const std::string& objects_url_base,
                                             const std::string& name,
                                             const std::set<fs::path>& skip, std::stop_token stop) {
    const std::vector<fs::path> listed = TRY(files::get_files_ignore_paths(dir, skip));
    std::vector<fs::path> rels;
    rels.reserve(listed.size());
    for (const auto& p : listed) {
        auto rel = paths::relative_below(p, source_dir);
        if (!rel) {
            return fail(
                Error(paths::PathOutsideRoot{p.string()})
                    .context(fmt::format("{} is not inside {}", p.string(), source_dir.string())));
        }
        rels.push_back(std::move(*rel));
    }
    const std::vector<std::string> hashes =
        TRY(files::hash_files(listed, progress::no_progress_bar(), stop));
    const fs::path minecraft = TRY(paths::get_rel_minecraft_dir(name));

    std::vector<evm::Object> out;
    out.reserve(rels.size());
    for (std::size_t i = 0; i < rels.size(); ++i) {
        out.push_back(evm::Object{
            .path = generic_text(rels[i]),
            .sha1 = hashes[i],
            .algo = files::HashAlgo::sha1,
            .url = utils::url_from_rel_path(minecraft / rels[i], objects_url_base),
        });
    }
    return out;
}

Result<std::vector<Library>> get_extra_forge_libs(const std::vector<fs::path>& paths,
                                                  const fs::path& base_dir,
                                                  const std::string& objects_url_base,
                                                  std::stop_token stop) {
    const fs::path libraries_dir = TRY(paths::get_libraries_dir(base_dir));
    const std::vector<std::string> hashes =
        TRY(files::hash_files(paths, progress::no_progress_bar(), stop));

    std::vector<Library> out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const fs::path& path = paths[i];
        std::error_code ec;
        if (!fs::is_regular_file(path, ec) || path.extension() != ".jar") continue;
        const std::string url = TRY(utils::url_from_path(path, base_dir, objects_url_base));
        const auto rel = paths::relative_below(path, libraries_dir);
        if (!rel) {
            return fail(Error(paths::PathOutsideRoot{path.string()})
                            .context(fmt::format("{} is not inside {}", path.string(),
                                                 libraries_dir.string())));
        }
        std::vector<std::string> parts;
        for (const auto& c : *rel) parts.push_back(c.string());
        const std::string file_name = parts.back();
        const std::string stem = file_name.substr(0, file_name.size() - 4);
        // group/.../artifact/version/file: fewer components name no artifact or version.
        if (parts.size() < 4) return fail(Error(ExtraForgeLibsError{stem}));
        const std::string& version = parts[parts.size() - 2];
        const std::string& artifact = parts[parts.size() - 3];
        std::string group;
        for (std::size_t k = 0; k + 3 < parts.size(); ++k) {
            if (k > 0) group += '.';
            group += parts[k];
        }
        const std::string prefix = fmt::format("{}-{}", artifact, version);
        if (!stem.starts_with(prefix)) return fail(Error(ExtraForgeLibsError{stem}));
        std::string classifier = stem.substr(prefix.size());
        for (char& c : classifier)
            if (c == '-') c = ':';

        Library lib;
        lib.name = fmt::format("{}:{}:{}{}", group, artifact, version, classifier);
        lib.downloads = LibraryDownloads{.artifact = Download{.sha1 = hashes[i], .url = url}};
        out.push_back(std::move(lib));
    }
    return out;
}

Result<GeneratedExtra> ExtraMetadataGenerator::generate(const fs::path& base_dir,
                                                        std::stop_token stop) && {
    extra_log()->info("Generating extra metadata for instance {}", name);
    // The name becomes a file name below versions_extra: refused before any work.
    TRY(paths::check_component(name));

    GeneratedExtra out;
    out.metadata.auth_backend = std::move(auth_backend);
    out.metadata.recommended_xmx = std::move(recommended_xmx);
    if (include_config) {
        const IncludeConfig& config = *include_config;
        out.metadata.extra_forge_libs =
            TRY(get_extra_forge_libs(extra_libs_paths, base_dir, config.objects_url_base, stop));
        const fs::path source_dir = normal_dir(config.source_dir);
        std::set<fs::path> skip;
        for (const auto& rule : config.rules) {
            const fs::path dir = normal_dir(source_dir / rule.path);
            auto objects =
                TRY(get_objects(source_dir, dir, config.objects_url_base, name, skip, stop));
            out.include_dirs.insert_or_assign(rule.path, dir);
            out.metadata.include.push_back(evm::Include{.path = rule.path,
                                                        .overwrite = rule.overwrite,
                                                        .delete_extra = rule.delete_extra,
                                                        .recursive = rule.recursive,
                                                        .objects = std::move(objects)});
            skip.insert(dir);
        }
        out.metadata.resources_url_base = config.resources_url_base;
    }

    const fs::path extra_dir = TRY(paths::get_versions_extra_dir(base_dir));
    TRY(evm::ExtraVersionMetadata::save(out.metadata, extra_dir, name));
    extra_log()->info("Extra metadata for instance {} generated", name);
    return out;
}

}  // namespace shared::generate::extra
