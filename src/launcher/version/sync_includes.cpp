// The extra files that an instance's extra metadata lists for its game directory.
#include <map>
#include <set>
#include <system_error>

#include <sys/stat.h>

#include "launcher/version/sync.hpp"
#include "shared/base/file_io.hpp"
#include "shared/files/files.hpp"
#include "shared/paths/paths.hpp"
#include "shared/runtime/runtime.hpp"

namespace launcher::version::sync {

using shared::fail;
using shared::Status;
using shared::version::extra_version_metadata::ExtraVersionMetadata;
using shared::version::extra_version_metadata::Include;

namespace {

constexpr const char* MARKER = ".download_complete";

Status io(const std::error_code& ec, const fs::path& p) {
    return fail("{}: {}", p.string(), ec.message());
}

bool is_link(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

// `rel` below the game directory, checked by its text alone: refused when it is
// empty, ".", absolute or climbs out. Links on the way are the player's (a `mods`
// or `config` folder kept elsewhere) and are written through; deletion never follows
// them (see `delete_extra`).
Result<fs::path> inside_game_dir(const fs::path& game_dir, const std::string& rel,
                                 std::string_view what) {
    auto pieces = shared::paths::split_inside(rel);
    if (!pieces) return fail("The {} path {:?} leaves the game directory", what, rel);
    fs::path at = game_dir;
    for (const auto& piece : *pieces) at /= piece;
    return at;
}

// A link at `path` or on its way down from the game directory.
bool through_link(const fs::path& game_dir, const fs::path& path) {
    const auto rel = shared::paths::relative_below(path, game_dir);
    if (!rel) return true;
    fs::path at = game_dir;
    for (const auto& piece : *rel) {
        at /= piece;
        if (is_link(at)) return true;
    }
    return false;
}

struct CheckedInclude {
    fs::path path;
    std::vector<fs::path> objects;
};

// "." (or "./", "./."): the include that covers the game directory itself.
bool is_whole_game_dir(std::string_view rel) {
    if (rel.empty() || rel.front() == '/') return false;
    for (char c : rel)
        if (c != '.' && c != '/') return false;
    return rel.find("..") == std::string_view::npos;
}

// Every path of every include, before any of them is acted on.
Result<std::vector<CheckedInclude>> check_paths(const ExtraVersionMetadata& extra,
                                                const fs::path& game_dir) {
    std::vector<CheckedInclude> out;
    for (const Include& inc : extra.include) {
        CheckedInclude c;
        // The game directory itself only for an include that adds files: one that
        // deleted what it does not list would take the player's worlds with it.
        if (is_whole_game_dir(inc.path) && !(inc.overwrite && inc.delete_extra))
            c.path = game_dir;
        else
            c.path = TRY(inside_game_dir(game_dir, inc.path, "include"));
        for (const auto& obj : inc.objects)
            c.objects.push_back(TRY(inside_game_dir(game_dir, obj.path, "include object")));
        out.push_back(std::move(c));
    }
    return out;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

Status remove_one(const fs::path& p) {
    return shared::runtime::run_blocking([&]() -> Status {
        std::error_code ec;
        fs::remove(p, ec);  // a link goes, never what it points to
        if (ec) return io(ec, p);
        return {};
    });
}

// Whether `a` and `b` are one directory entry: the same file, as the volume finds
// each name, without following a link at the end.
bool same_entry(const fs::path& a, const fs::path& b) {
    struct stat sa {};
    struct stat sb {};
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The listed paths by file_key, the spelling-blind key the downloader compares.
using KeyedPaths = std::map<std::string, std::vector<fs::path>>;

// A file the listing spells otherwise than a listed path ("mod.jar" for "Mod.jar") is
// that listed file where the volume says so: macOS's default volumes ignore letter
// case, a case-sensitive volume keeps the two apart.
bool listed_otherwise(const fs::path& file, const KeyedPaths& listed) {
    auto it = listed.find(shared::files::file_key(file));
    if (it == listed.end()) return false;
    for (const fs::path& p : it->second)
        if (p != file && same_entry(p, file)) return true;
    return false;
}

// Files under the include's path that it does not list, leaving the objects of
// earlier includes alone. An include reached through a link (the player's folder
// kept elsewhere) deletes nothing: what lies behind the link is not ours to prune.
// Inside, linked directories are not entered and a stray link goes, never its target.
Status delete_extra(const fs::path& game_dir, const fs::path& path,
                    const std::set<fs::path>& expected, const std::set<fs::path>& ignore) {
    if (through_link(game_dir, path)) return {};
    const auto files = TRY(shared::files::get_files_ignore_paths(path, ignore));
    // Earlier objects are spared only inside a directory the listing walks: an include
    // naming a file lists it whoever else lists it.
    std::error_code ec;
    const bool walked = fs::is_directory(fs::status(path, ec));
    KeyedPaths listed;
    for (const fs::path& p : expected) listed[shared::files::file_key(p)].push_back(p);
    if (walked)
        for (const fs::path& p : ignore) listed[shared::files::file_key(p)].push_back(p);
    for (const fs::path& f : files)
        if (!expected.contains(f) && !listed_otherwise(f, listed)) TRY(remove_one(f));
    return {};
}

}  // namespace

Result<std::vector<CheckEntry>> get_objects_entries(const ExtraVersionMetadata& extra,
                                                    const fs::path& game_dir, bool force) {
    const auto checked = TRY(check_paths(extra, game_dir));
    std::vector<CheckEntry> out;
    std::set<fs::path> ignore;
    for (std::size_t i = 0; i < extra.include.size(); ++i) {
        const Include& inc = extra.include[i];
        const CheckedInclude& c = checked[i];
        const std::set<fs::path> expected(c.objects.begin(), c.objects.end());
        // Forcing restores the listed files everywhere, but never empties the whole
        // game directory of what the player made there.
        if ((inc.overwrite && inc.delete_extra) || (force && c.path != game_dir))
            TRY(delete_extra(game_dir, c.path, expected, ignore));

        const bool all = inc.overwrite || force;
        const bool done = !all && !inc.recursive && present(c.path) && present(c.path / MARKER);
        if (!done) {
            for (std::size_t j = 0; j < inc.objects.size(); ++j) {
                if (!all && present(c.objects[j])) continue;
                const auto& obj = inc.objects[j];
                out.push_back(CheckEntry{
                    .url = obj.url, .path = c.objects[j], .hash = obj.sha1, .algo = obj.algo});
            }
        }
        ignore.insert(expected.begin(), expected.end());
    }
    return out;
}

Status mark_download_complete(const CompleteVersionMetadata& metadata, const fs::path& game_dir) {
    if (!metadata.extra) return {};
    const auto checked = TRY(check_paths(*metadata.extra, game_dir));
    for (std::size_t i = 0; i < checked.size(); ++i) {
        const Include& inc = metadata.extra->include[i];
        if (inc.overwrite || inc.recursive) continue;
        std::error_code ec;
        // Also through the player's link: the marker belongs with the files it covers.
        if (!fs::is_directory(checked[i].path, ec)) continue;
        TRY(shared::files::write_file_atomic(checked[i].path / MARKER, ""));
    }
    return {};
}

}  // namespace launcher::version::sync
