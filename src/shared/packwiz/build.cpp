/*
 * Resolves a packwiz pack into version files and a list of downloads, fetching only the pack's
 * documents and none of its mods. `generate_packwiz_instance` drives the rest: it fetches
 * pack.toml, checks the index against the hash named there, then checks each metafile against the
 * index. `build_objects` flattens the plain entries and metafiles into one sorted list without
 * duplicates, and `split_includes` divides that list into the two includes saved as extra
 * metadata. `loader_generator` picks the generator from the pack's versions. The generator gets
 * the launcher directory only after the whole pack has resolved, so a bad pack fails before that
 * step.
 */
#include "shared/packwiz/build.hpp"

#include <algorithm>
#include <set>

#include "shared/base/names.hpp"
#include "shared/base/text.hpp"
#include "shared/files/files.hpp"
#include "shared/files/hashing.hpp"
#include "shared/generate/manifest.hpp"
#include "shared/http/http.hpp"
#include "shared/loader_generator/fabric.hpp"
#include "shared/loader_generator/forge.hpp"
#include "shared/loader_generator/vanilla.hpp"
#include "shared/loader_generator/vanilla_lookup.hpp"
#include "shared/logs.hpp"
#include "shared/packwiz/fetch.hpp"
#include "shared/paths/paths.hpp"
#include "shared/progress.hpp"

namespace shared::packwiz::build {

namespace {

using model::PackwizError;

// The static is filled on the first call, so the logger is looked up when something is first
// logged and not during program start-up.
const std::shared_ptr<spdlog::logger>& packwiz_log() {
    static const auto l = logs::get("shared::packwiz::build");
    return l;
}

Error unsafe(std::string_view path) {
    return Error(UnsafePackPath{std::string(path)});
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Quotes a pack-supplied path for messages, with a backslash before each quote or backslash: a"b
// becomes "a\"b".
std::string pack_text(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        // A NUL is one of the things `check_pack_path` refuses, so it can reach a message; it is
        // spelled out to stay visible.
        if (c == '\0') {
            out += "\\0";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string error_display(const UnsafePackPath& e) {
    return fmt::format("Path in pack leaves the game directory: {}", pack_text(e.path));
}
std::string error_debug(const UnsafePackPath& e) {
    return fmt::format("UnsafePackPath({})", pack_text(e.path));
}

// The emptiness test must come first, because `front()` and `back()` on an empty view are
// undefined. Every refusal carries the path as the pack wrote it, not the normalised copy.
Status check_pack_path(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return fail(unsafe(path));
    if (is_separator(path.front())) return fail(unsafe(path));
    // A path ending in a separator names a directory, not a file.
    if (is_separator(path.back())) return fail(unsafe(path));
    // With '\' turned into '/', a path such as "a\..\b" splits into the same segments as "a/../b",
    // so the ".." is found in either spelling.
    std::string normalised(path);
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    std::size_t start = 0;
    bool named = false;
    // The bound is `<=` so the last segment is visited too. For "mods/a.jar" (size 10) the
    // segments are [0,4) and [5,10); `start` then becomes 11 and the loop ends.
    while (start <= normalised.size()) {
        std::size_t end = normalised.find('/', start);
        if (end == std::string::npos) end = normalised.size();
        const std::string_view segment(normalised.data() + start, end - start);
        // Only a whole segment equal to ".." is refused here; a name that merely contains dots,
        // such as "a..b", goes on to the later rules.
        if (segment == "..") return fail(unsafe(path));
        if (!segment.empty() && segment != ".") named = true;
        start = end + 1;
    }
    // "." alone, or only "." segments, names the game directory itself.
    if (!named) return fail(unsafe(path));
    // Segment lengths and the rest of the layout's rules.
    if (auto segments = paths::split_inside(normalised); !segments)
        return fail(unsafe(path).with_cause(std::move(segments).error()));
    return {};
}

// Reads pack.toml alone and not the index, so it is a cheap way to learn the current hash. The
// text has the same source as `PackwizInstance::index_hash`, so the two can be compared directly.
Result<std::string> fetch_index_hash(const std::string& pack_url, std::stop_token stop) {
    const http::Client client = TRY(http::Client::build());
    model::PackToml pack = TRY(fetch::fetch_pack(client, pack_url, std::move(stop)));
    return std::move(pack.index.hash);
}

// Plain index entries and resolved metafiles go into one list first; the path check, the sort and
// the duplicate test then run over both kinds together. Any entry that fails makes the whole build
// fail.
Result<std::vector<evm::Object>> build_objects(
    std::string_view base_url, const model::IndexToml& index,
    const std::vector<std::pair<std::string, model::Metafile>>& metafiles) {
    std::vector<evm::Object> objects;
    for (const auto& entry : index.files) {
        // A metafile is not installed itself; the file it describes comes in through `metafiles`.
        if (entry.metafile) continue;
        // An entry's own format wins over the index-wide one. With an index format of "sha256", an
        // entry that names none is read as sha256.
        const auto algo =
            TRY(model::map_hash_format(entry.hash_format.value_or(index.hash_format)));
        // The `sha1` field carries the digest for whichever algorithm `algo` names, so the two
        // must be set together.
        objects.push_back(evm::Object{.path = entry.file,
                                      .sha1 = entry.hash,
                                      .algo = algo,
                                      .url = fetch::join_url(base_url, entry.file)});
    }
    for (const auto& [path, meta] : metafiles) {
        // Server-only mods are dropped before their download section is looked at, so one without
        // a usable URL does not fail a client build.
        if (meta.side == model::Side::server) continue;
        // Tested before the missing-URL case, so that such a mod is reported by its real cause and
        // not as an incomplete metafile.
        if (meta.download.mode == "metadata:curseforge")
            return fail(Error(PackwizError::curseforge_unsupported(path)));
        if (!meta.download.url || !meta.download.hash)
            return fail(Error(PackwizError::missing_download(path)));
        // The fallback here is sha512, not the index's format: this digest covers the mod file,
        // while the index's format covers the documents it lists.
        const auto algo = TRY(model::map_hash_format(meta.download.hash_format.value_or("sha512")));
        // The file name is one name in the metafile's own directory.
        if (Status s = check_pack_path(meta.filename); !s) return fail(std::move(s).error());
        // The mod lands beside its metafile: "mods/x.pw.toml" with the file name "x.jar" installs
        // as "mods/x.jar", and a top-level "x.pw.toml" gives just "x.jar".
        const std::size_t slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
        std::replace(dir.begin(), dir.end(), '\\', '/');
        std::string install = dir.empty() ? meta.filename : dir + "/" + meta.filename;
        objects.push_back(evm::Object{.path = std::move(install),
                                      .sha1 = *meta.download.hash,
                                      .algo = algo,
                                      .url = *meta.download.url});
    }
    // For plain entries this is the one path check; for metafiles it covers the joined directory
    // and file name as a whole.
    for (const auto& object : objects) TRY(check_pack_path(object.path));
    // Metafiles arrive in the order their requests finished; sorting by path makes the result the
    // same from one build to the next.
    std::stable_sort(objects.begin(), objects.end(),
                     [](const evm::Object& a, const evm::Object& b) { return a.path < b.path; });
    // Two paths are one file when the volume says so: macOS's ignores letter case, and
    // every volume ignores empty and "." pieces.
    std::set<std::string> seen;
    // Each piece is folded and closed with '/', so "Mods/./A.jar" and "mods/a.jar" both give the
    // key "mods/a.jar/" and the second is refused. The objects keep their own spelling; only the
    // key is folded.
    for (const auto& object : objects) {
        const auto pieces = TRY(paths::split_inside(object.path));
        std::string key;
        for (const auto& piece : pieces) key += text::fold_case(piece) + '/';
        if (!seen.insert(std::move(key)).second)
            return fail(Error(PackwizError::duplicate_path(object.path)));
    }
    return objects;
}

// Each half keeps the order of the input, so a sorted list yields two sorted includes.
std::vector<evm::Include> split_includes(std::vector<evm::Object> objects) {
    std::vector<evm::Object> mods;
    std::vector<evm::Object> rest;
    for (auto& object : objects) {
        // The test runs on a normalised copy, so "mods\a.jar" counts as a mod while the object
        // keeps its path as written.
        std::string p = object.path;
        std::replace(p.begin(), p.end(), '\\', '/');
        // The '/' in the prefix matters: "modsettings/a.txt" must not fall under "mods", where
        // extra files are deleted.
        if (p == "mods" || p.starts_with("mods/"))
            mods.push_back(std::move(object));
        else
            rest.push_back(std::move(object));
    }
    std::vector<evm::Include> out;
    // Added even when the pack has no mods, so that `delete_extra` still applies to mods left by
    // an earlier version of the pack.
    out.push_back(evm::Include{.path = "mods",
                               .overwrite = true,
                               .delete_extra = true,
                               .recursive = true,
                               .objects = std::move(mods)});
    // The game directory also holds files the pack does not list, such as saves, so extras must be
    // kept here.
    out.push_back(evm::Include{.path = ".",
                               .overwrite = true,
                               .delete_extra = false,
                               .recursive = true,
                               .objects = std::move(rest)});
    return out;
}

Result<loader_generator::generator::VersionGeneratorPtr> loader_generator(
    const std::string& name, const version::version_manifest::VersionInfo& version_info,
    const std::map<std::string, std::string>& versions, const Hosts& hosts) {
    namespace lg = loader_generator;
    // Returns a pointer into `versions`, or null for an absent key; it stays valid because the map
    // is not changed here.
    const auto value = [&](std::string_view key) -> const std::string* {
        const auto it = versions.find(std::string(key));
        return it == versions.end() ? nullptr : &it->second;
    };
    // Forge and NeoForge share one generator class, told apart by `loader`; both take the hosts
    // and installer options from `hosts`.
    const auto forge = [&](const std::string& version, lg::forge::Loader loader) {
        auto g = std::make_unique<lg::forge::ForgeGenerator>(name, version_info, version,
                                                             progress::no_progress_bar(), loader);
        g->hosts = hosts.forge;
        g->installer = hosts.installer;
        return g;
    };
    // NeoForge is asked first, so a pack that lists both keys gets NeoForge.
    if (const auto* v = value("neoforge")) return forge(*v, lg::forge::Loader::NeoForge);
    if (const auto* v = value("forge")) return forge(*v, lg::forge::Loader::Forge);
    // packwiz itself writes "fabric" and "quilt"; the "-loader" spellings come first.
    for (const char* key : {"fabric-loader", "fabric"}) {
        if (const auto* v = value(key)) {
            auto g = std::make_unique<lg::fabric::FabricGenerator>(name, version_info, *v);
            g->meta_base = hosts.fabric_meta_base;
            return g;
        }
    }
    for (const char* key : {"quilt-loader", "quilt"}) {
        // Quilt is refused outright; falling through would build a vanilla game without the loader
        // the pack needs. The error names the spelling that was found.
        if (value(key) != nullptr) return fail(Error(PackwizError::unsupported_loader(key)));
    }
    return std::make_unique<lg::vanilla::VanillaGenerator>(name, version_info);
}

Result<PackwizInstance> generate_packwiz_instance(
    const fs::path& launcher_dir, const std::string& pack_url, const std::string& name,
    const std::vector<std::string>& other_names, std::optional<evm::AuthBackend> auth_backend,
    std::optional<std::string> recommended_xmx, const Hosts& hosts, std::stop_token stop) {
    // The name becomes directory and file names: refused before anything is fetched.
    TRY(paths::check_component(name));
    TRY(names::check_name_free(name, other_names));
    const http::Client client = TRY(http::Client::build());
    // The index and all metafiles are addressed from here. The base has no query, so one given on
    // the pack URL is not repeated on those requests.
    const std::string base = fetch::pack_base_url(pack_url);
    const auto manifest =
        TRY(version::version_manifest::VersionManifest::fetch(hosts.game_manifest_url, stop));

    packwiz_log()->info("Fetching packwiz pack from {}", pack_url);
    model::PackToml pack = TRY(fetch::fetch_pack(client, pack_url, stop));
    const std::string index_url = fetch::join_url(base, pack.index.file);
    const std::string index_bytes = TRY(fetch::fetch_bytes(client, index_url, stop));
    // `fetch_bytes` limits only the size, so the encoding is checked here before parsing. The URL
    // in the error is cut at its query or fragment.
    if (!text::is_valid_utf8(index_bytes)) {
        return fail(
            Error(fetch::DocumentError{fetch::DocumentError::Kind::NotUtf8,
                                       index_url.substr(0, index_url.find_first_of("?#"))}));
    }
    // The index is parsed before its hash is compared, but none of its entries is used until the
    // comparison below has passed.
    const model::IndexToml index = TRY(model::read_index_toml(index_bytes));
    const auto index_algo = TRY(model::map_hash_format(pack.index.hash_format));
    // The hash covers the bytes as received, not the parsed content, so even a changed line ending
    // counts as a mismatch.
    std::string actual = files::hash_bytes(index_bytes, index_algo);
    if (actual != pack.index.hash)
        return fail(Error(PackwizError::index_hash_mismatch(pack.index.hash, std::move(actual))));

    // Parallel lists: digest i belongs to path i. `fetch_metafiles` pairs them by index, so both
    // must grow together.
    std::vector<std::string> metafile_paths;
    std::vector<std::pair<std::string, files::HashAlgo>> metafile_digests;
    for (const auto& entry : index.files) {
        if (!entry.metafile) continue;
        // Checked before the path is turned into a request URL; its directory later becomes part
        // of an install path.
        TRY(check_pack_path(entry.file));
        metafile_paths.push_back(entry.file);
        metafile_digests.emplace_back(
            entry.hash, TRY(model::map_hash_format(entry.hash_format.value_or(index.hash_format))));
    }
    packwiz_log()->info("Fetching {} packwiz metafiles", metafile_paths.size());
    const auto metafiles = TRY(fetch::fetch_metafiles(client, base, std::move(metafile_paths), stop,
                                                      std::move(metafile_digests)));
    std::vector<evm::Object> objects = TRY(build_objects(base, index, metafiles));
    packwiz_log()->info("Resolved {} client files from pack", objects.size());

    // A pack must name its game version; there is no default.
    const auto minecraft = pack.versions.find("minecraft");
    if (minecraft == pack.versions.end())
        return fail(Error(PackwizError::missing_minecraft_version()));
    const auto game = TRY(utils::get_vanilla_version_info(manifest, minecraft->second));
    const auto generator = TRY(loader_generator(name, game, pack.versions, hosts));
    const auto generated = TRY(generator->generate(launcher_dir, stop));

    evm::ExtraVersionMetadata extra;
    extra.auth_backend = std::move(auth_backend);
    // Moves the objects out, so the count had to be logged earlier.
    extra.include = split_includes(std::move(objects));
    extra.recommended_xmx = std::move(recommended_xmx);
    const fs::path extra_dir = TRY(paths::get_versions_extra_dir(launcher_dir));
    TRY(evm::ExtraVersionMetadata::save(extra, extra_dir, name));

    auto info = TRY(generate::manifest::get_version_info(generated.metadata, launcher_dir, name,
                                                         std::nullopt, {}, stop));
    // Keeps the hash this build was made from, for comparison with a later `fetch_index_hash`.
    return PackwizInstance{.version_info = std::move(info), .index_hash = pack.index.hash};
}

}  // namespace shared::packwiz::build
