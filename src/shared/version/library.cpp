// Library names, paths, URLs and check entries.
#include <iterator>

#include "shared/base/text.hpp"
#include "shared/build_constants.hpp"
#include "shared/logs.hpp"
#include "shared/paths/paths.hpp"
#include "shared/version/version_metadata.hpp"

namespace shared::version::version_metadata {

namespace {

constexpr std::string_view LOG_TARGET = "shared::version::version_metadata";

using text::split;

// Without a slash the whole string is the name; a URL ending in a slash gives an empty one. A
// query string is not cut off and would become part of the file name.
std::string_view url_file_name(std::string_view url) {
    std::size_t at = url.rfind('/');
    return at == std::string_view::npos ? url : url.substr(at + 1);
}

// The natives downloads that a path is ever made for: those `natives` names.
template <class F>
void for_each_native(const Library& lib, F&& f) {
    // All three optionals must be set, since the lines below dereference them; a library lacking
    // one simply has no natives.
    if (!lib.natives || !lib.downloads || !lib.downloads->classifiers) return;
    const auto& classifiers = *lib.downloads->classifiers;
    for (const auto& [key, classifier] : *lib.natives) {
        // `natives` maps a platform key to a classifier, which is then looked up among the
        // downloads. A classifier with no download is skipped silently, and two keys naming one
        // classifier call `f` twice with the same download.
        auto it = classifiers.find(classifier);
        if (it != classifiers.end()) f(key, it->first, it->second);
    }
}

// Where a file of this library lies: its repository directory, then `rest`. Only
// called once has_safe_paths() holds, so the join cannot be refused.
fs::path library_file_path(const fs::path& libraries_dir, std::string_view repo,
                           std::string_view rest = {}) {
    std::string rel(repo);
    if (!rest.empty()) {
        // Drops the jar's file name but keeps the slash before it: "a/b/1/b-1.jar" becomes
        // "a/b/1/", and a `rest` of "osx/n.jar" then gives "a/b/1/osx/n.jar".
        rel.resize(rel.rfind('/') + 1);
        rel += rest;
    }
    auto joined = paths::join_inside(libraries_dir, rel);
    return joined ? *joined : fs::path();
}

// The classifier becomes a directory of its own, so natives whose URLs end in the same file name
// do not overwrite each other.
std::string native_rest(std::string_view classifier, std::string_view url) {
    return fmt::format("{}/{}", classifier, url_file_name(url));
}

// Adds the slash only when the base lacks one, so both spellings of a repository URL give the same
// result.
std::string library_file_url(const Library& lib, std::string_view repo_path) {
    std::string url = lib.get_url();
    if (!url.ends_with('/')) url += '/';
    url += repo_path;
    return url;
}

}  // namespace

files::CheckEntry Download::get_check_entry(fs::path path) const {
    return files::CheckEntry{.url = url,
                             .path = std::move(path),
                             .hash = sha1,
                             .algo = files::HashAlgo::sha1,
                             .size = size};
}

std::string Library::get_full_name() const {
    return name;
}

std::string Library::get_group_id() const {
    return name.substr(0, name.find(':'));
}

// The version is taken out and the other pieces are joined again, so "g:a:1" gives the key "g:a:"
// with version "1", and "g:a:1:x" gives "g:a:x". A classifier therefore makes a separate identity.
std::optional<std::pair<std::string, std::string>> Library::get_name_and_version() const {
    auto pieces = split(name, ':');
    if (pieces.size() < 2) return std::nullopt;
    // Guarantees that pieces[2] exists: "g:a" becomes three pieces and yields the key "g:a" with
    // an empty version. That key differs from the "g:a:" of a three-piece name.
    if (pieces.size() != 4) pieces.push_back("");
    std::string version(pieces[2]);
    pieces.erase(pieces.begin() + 2);
    std::string key;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) key += ':';
        key += pieces[i];
    }
    return std::pair{std::move(key), std::move(version)};
}

// Builds the Maven repository layout: "com.example:lib:1.2:x" gives
// "com/example/lib/1.2/lib-1.2-x.jar". Only dots in the group become slashes, and pieces after the
// fourth are ignored.
std::optional<std::string> Library::get_path_from_name() const {
    auto pieces = split(name, ':');
    if (pieces.size() < 3) return std::nullopt;
    if (pieces.size() != 4) pieces.push_back("");
    std::string group(pieces[0]);
    for (char& c : group)
        if (c == '.') c = '/';
    const std::string_view artifact = pieces[1];
    // Cuts an "@jar" suffix off the version, so "1.2@jar" is read as "1.2"; without one, find
    // gives npos and the whole piece is kept.
    const std::string_view version = pieces[2].substr(0, pieces[2].find("@jar"));
    const std::string_view classifier = pieces[3];
    std::string path = fmt::format("{}/{}/{}/{}-{}", group, artifact, version, artifact, version);
    if (!classifier.empty()) fmt::format_to(std::back_inserter(path), "-{}", classifier);
    path += ".jar";
    return path;
}

std::string Library::get_url() const {
    return url ? *url : std::string(build_constants::LIBRARIES_BASE_URL);
}

std::optional<std::string> Library::get_sha1_url() const {
    auto repo = get_path_from_name();
    if (!repo) return std::nullopt;
    return library_file_url(*this, *repo) + ".sha1";
}

// One bad native condemns the whole library, its main jar included. A true result also proves that
// get_path_from_name() has a value, which is why callers dereference it without a test.
bool Library::has_safe_paths() const {
    auto repo = get_path_from_name();
    if (!repo || !paths::is_plain_relative(*repo)) return false;
    bool safe = true;
    for_each_native(*this,
                    [&](const std::string&, const std::string& classifier, const Download& d) {
                        if (!paths::is_plain_relative(native_rest(classifier, d.url))) safe = false;
                    });
    return safe;
}

std::optional<fs::path> Library::get_library_path(const fs::path& libraries_dir) const {
    // Only a `downloads` section without an artifact means there is no main jar. With no section
    // at all the jar is still expected, at the path derived from the name.
    if (downloads && !downloads->artifact) return std::nullopt;
    if (!has_safe_paths()) return std::nullopt;
    return library_file_path(libraries_dir, *get_path_from_name());
}

std::optional<fs::path> Library::get_native_path(const fs::path& libraries_dir,
                                                 std::string_view classifier,
                                                 const Download& download) const {
    // The classifier and download may come from elsewhere than this library's own lists.
    const std::string rest = native_rest(classifier, download.url);
    // has_safe_paths() covers only the library's own natives, so this `rest` needs its own test.
    if (!paths::is_plain_relative(rest) || !has_safe_paths()) return std::nullopt;
    return library_file_path(libraries_dir, *get_path_from_name(), rest);
}

// Follows platform key to classifier to download, and gives none as soon as one link is missing.
std::optional<fs::path> Library::get_os_native_path(const fs::path& libraries_dir,
                                                    std::string_view os,
                                                    std::string_view arch) const {
    if (!natives || !downloads || !downloads->classifiers) return std::nullopt;
    auto key = natives->find(get_arch_os_name(os, arch));
    if (key == natives->end()) return std::nullopt;
    auto download = downloads->classifiers->find(key->second);
    if (download == downloads->classifiers->end()) return std::nullopt;
    return get_native_path(libraries_dir, key->second, download->second);
}

std::vector<files::CheckEntry> Library::get_check_entries(
    const fs::path& libraries_dir,
    std::optional<std::pair<std::string_view, std::string_view>> platform) const {
    // Must come before the lines below, which dereference the repository path and join paths
    // without checking for refusal.
    if (!has_safe_paths()) {
        logs::get(LOG_TARGET)
            ->warn(
                "Skipping library {:?}: its name or natives would place files outside the "
                "libraries directory",
                name);
        return {};
    }
    const std::string repo = *get_path_from_name();
    const fs::path jar = library_file_path(libraries_dir, repo);
    std::vector<files::CheckEntry> out;
    // With no `downloads` section the URL is derived from the name and the repository base. The
    // library's own `sha1` may be unset, and the entry then carries no hash. No natives follow in
    // this case, as they need the section too.
    if (!downloads) {
        out.push_back(files::CheckEntry{.url = library_file_url(*this, repo),
                                        .path = jar,
                                        .hash = sha1,
                                        .algo = files::HashAlgo::sha1});
    } else if (downloads->artifact) {
        // The artifact supplies URL, digest and size, but the place on disk still comes from the
        // library's name.
        out.push_back(downloads->artifact->get_check_entry(jar));
    }
    // Without a platform this stays empty and is not consulted, so the natives of every platform
    // are listed.
    const std::string wanted = platform ? get_arch_os_name(platform->first, platform->second) : "";
    for_each_native(
        *this, [&](const std::string& key, const std::string& classifier, const Download& d) {
            if (platform && key != wanted) return;
            out.push_back(d.get_check_entry(
                library_file_path(libraries_dir, repo, native_rest(classifier, d.url))));
        });
    return out;
}

}  // namespace shared::version::version_metadata
