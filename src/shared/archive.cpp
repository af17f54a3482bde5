/*
 * Unpacks a zip or gzip-compressed tar archive with libarchive into an existing directory. extract
 * opens the archive and extract_fd rewinds it, then passes each header to Extractor::entry, which
 * counts it, finds its kind, lets the filter choose its place and creates it. Every path is walked
 * from the destination's descriptor, piece by piece, without following links. The Extractor
 * carries the entry and byte counts, a list of what it made and the directory modes, which
 * finish() applies after the last entry. Going over a limit removes what was made; other failures
 * leave it in place.
 */
#include "shared/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "shared/base/file_io.hpp"
#include "shared/paths/path_checks.hpp"

namespace shared::archive {

namespace {

using Kind = ArchiveError::Kind;
using Pieces = std::vector<std::string>;

// Set-uid, set-gid, sticky and world-write never survive.
constexpr mode_t MODE_MASK = 0775;
// Directories stay enterable and writable by their owner, so unpacking can go on
// below them and a later removal works.
constexpr mode_t DIR_OWNER = 0700;
// Directories that the archive implies without listing them.
constexpr mode_t IMPLIED_DIR_MODE = 0755;

Error archive_error(Kind kind, std::string entry, std::string detail = {}) {
    return Error(ArchiveError{kind, std::move(entry), std::move(detail)});
}
Error os_error(Kind kind, std::string entry, int err) {
    return archive_error(kind, std::move(entry), std::strerror(err));
}

using files::Fd;

struct ReadDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

// The pieces come back as one path with single slashes and none at the end; no pieces give an
// empty string.
std::string join(std::span<const std::string> pieces) {
    std::string out;
    for (const auto& p : pieces) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// A symbolic link may climb with leading ".." pieces, no higher than the
// directory it stands in, and then only descend. A ".." after a normal piece is
// refused: the piece before it may itself be a link, so the text alone would not
// tell where it ends. Every link so checked ends inside the destination.
bool link_target_inside(std::string_view target, std::size_t depth) {
    // `depth` is the number of directories between the destination and the link. For a link at
    // "a/b/l" it is 2: "../../x" climbs twice and passes, "../../../x" fails at the third "..",
    // and "x/../y" fails because ".." follows a name.
    if (target.empty() || target.front() == '/') return false;
    bool descending = false;
    bool named = false;
    std::size_t climbed = 0;
    std::size_t start = 0;
    // The bound is inclusive so that the last piece is seen too; `start` then moves to size() + 1
    // and ends the loop. A trailing or doubled slash gives an empty piece, which is skipped.
    while (start <= target.size()) {
        std::size_t end = target.find('/', start);
        if (end == std::string_view::npos) end = target.size();
        const std::string_view piece = target.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (descending || ++climbed > depth) return false;
        } else {
            descending = true;
            named = true;
        }
    }
    // "." or ".." alone name a directory of the tree, which is fine too.
    return named || climbed <= depth;
}

// Unpacks one archive: entry() for each header in archive order, then finish() once. The root
// descriptor is borrowed and the limits and options are held by reference, so all three must
// outlive the object.
class Extractor {
  public:
    Extractor(int root, const Limits& limits, const Options& options)
        : root_(root), limits_(limits), options_(options) {}

    Status entry(struct archive* a, struct archive_entry* e) {
        const char* raw = archive_entry_pathname(e);
        if (raw == nullptr) return fail(archive_error(Kind::Read, "", "entry without a name"));
        const std::string name = raw;
        // Every named header counts, also one that is skipped later, so the limit bounds the work
        // as well as the files made. With a limit of 3 the fourth header fails.
        if (++entries_ > limits_.max_entries)
            return fail(archive_error(Kind::TooLarge, name,
                                      fmt::format("more than {} entries", limits_.max_entries)));

        EntryKind kind;
        const char* hardlink = archive_entry_hardlink(e);
        const mode_t type = archive_entry_filetype(e);
        // Asked before the type, because libarchive can report a hard link with the type of a
        // regular file, and it would then be unpacked as a file of its own.
        if (hardlink != nullptr)
            kind = EntryKind::Hardlink;
        else if (type == AE_IFREG)
            kind = EntryKind::File;
        else if (type == AE_IFDIR)
            kind = EntryKind::Directory;
        else if (type == AE_IFLNK)
            kind = EntryKind::Symlink;
        else
            return fail(archive_error(Kind::SpecialFile, name));

        auto pieces = paths::split_inside(name);
        if (!pieces) {
            // The archive's own top entry ("./") names the destination itself.
            if (kind == EntryKind::Directory && is_only_dots(name)) return {};
            // The option turns an unsafe name into a skipped entry; without it the whole unpack
            // fails.
            if (options_.skip_unsafe_paths) return {};
            return fail(archive_error(Kind::UnsafePath, name));
        }
        // From here on `placed` says where things go, while `name` remains the archive's own
        // spelling for error messages.
        auto placed = TRY(place(name, join(*pieces), kind));
        if (!placed) return {};

        switch (kind) {
            case EntryKind::Directory:
                // An existing directory is accepted. The descriptor is dropped at once, as the
                // call serves to create the path and to refuse a link or file in it.
                TRY(open_dir(*placed, name, true));
                // The archive's mode only waits here; until finish() a new directory keeps the
                // implied one.
                dir_modes_.push_back({*placed, archive_entry_perm(e)});
                return {};
            case EntryKind::File:
                return write_file(a, e, *placed, name);
            case EntryKind::Symlink:
                return make_symlink(e, *placed, name);
            case EntryKind::Hardlink:
                return make_hardlink(hardlink, *placed, name);
        }
        return {};
    }

    // Directory modes come last, so a read-only directory does not stop its own
    // entries from being written.
    Status finish() {
        // Deeper directories come first: "a/b/c", then "a/b", then "a". The stable sort keeps
        // archive order among equal depths, so a directory listed twice ends with the mode of its
        // later entry.
        std::stable_sort(dir_modes_.begin(), dir_modes_.end(), [](const auto& x, const auto& y) {
            return x.first.size() > y.first.size();
        });
        for (const auto& [pieces, mode] : dir_modes_) {
            Fd dir = TRY(open_dir(pieces, join(pieces), false));
            // For example 0555 becomes 0755, since the owner's bits are added, and 01777 becomes
            // 0775, since the sticky and world-write bits are masked out.
            if (::fchmod(dir.get(), (mode & MODE_MASK) | DIR_OWNER) != 0)
                return fail(os_error(Kind::Write, join(pieces), errno));
        }
        return {};
    }

  private:
    static bool is_only_dots(std::string_view name) {
        // Tells the destination's own entry from one that climbs: "./" and "./." pass, "../" does
        // not.
        return name.find_first_not_of("./") == std::string_view::npos &&
               name.find("..") == std::string_view::npos;
    }

    // Where the filter puts an entry; none when it is skipped.
    Result<std::optional<Pieces>> place(const std::string& name, std::string normal,
                                        EntryKind kind) {
        if (!options_.filter) return std::optional(TRY(split(normal, name)));
        // The filter sees the normalised path, not the raw name, so it need not handle "./" or
        // doubled slashes.
        std::optional<std::string> to = options_.filter(EntryInfo{std::move(normal), kind});
        if (!to) return std::optional<Pieces>();
        // What the filter returns is split and checked like a name from the archive, so a filter
        // cannot place an entry outside the destination either.
        return std::optional(TRY(split(*to, name)));
    }

    static Result<Pieces> split(const std::string& rel, const std::string& name) {
        auto pieces = paths::split_inside(rel);
        if (!pieces) return fail(archive_error(Kind::UnsafePath, name));
        return std::move(*pieces);
    }

    // Opens (and with `create` makes) the directory at `pieces` below the root,
    // one piece at a time and never through a link.
    Result<Fd> open_dir(std::span<const std::string> pieces, const std::string& name, bool create) {
        // Works on a duplicate, so the caller gets a descriptor of its own even when `pieces` is
        // empty and the root itself is the answer.
        Fd cur(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
        if (cur.get() < 0) return fail(os_error(Kind::Write, name, errno));
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const std::string& piece = pieces[i];
            int next =
                ::openat(cur.get(), piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && errno == ENOENT && create) {
                if (::mkdirat(cur.get(), piece.c_str(), IMPLIED_DIR_MODE) == 0) {
                    // Only directories made here are recorded, so remove_created() leaves alone
                    // those that stood before. For "a/b/c" with "a" already there, it records
                    // "a/b" and then "a/b/c".
                    created_.push_back({Pieces(pieces.begin(), pieces.begin() + i + 1), true});
                } else if (errno != EEXIST) {
                    // EEXIST means that something took the name since the first open; the second
                    // open below decides whether it is a directory.
                    return fail(os_error(Kind::Write, name, errno));
                }
                next = ::openat(cur.get(), piece.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (next < 0) {
                // Kept because the fstatat below may overwrite errno. That look only serves to
                // name the cause: a link, another non-directory in the way, or else the original
                // error.
                const int err = errno;
                struct stat st {};
                if (::fstatat(cur.get(), piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    if (S_ISLNK(st.st_mode)) return fail(archive_error(Kind::ThroughLink, name));
                    if (!S_ISDIR(st.st_mode)) return fail(archive_error(Kind::Conflict, name));
                }
                return fail(os_error(Kind::Write, name, err));
            }
            cur = Fd(next);
        }
        return cur;
    }

    // The parent of the entry's place, and makes room for a new file, link or
    // hard link at it: a file or link there (an earlier entry of the same name) is
    // removed, never written through.
    Result<Fd> prepare_leaf(const Pieces& pieces, const std::string& name) {
        // `pieces` must hold at least the leaf, as the parent is everything before the last piece.
        // Missing parents are created on the way.
        Fd parent = TRY(open_dir(std::span(pieces).first(pieces.size() - 1), name, true));
        struct stat st {};
        const char* leaf = pieces.back().c_str();
        if (::fstatat(parent.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // A directory is never removed to make room, because earlier entries may lie below it.
            if (S_ISDIR(st.st_mode)) return fail(archive_error(Kind::Conflict, name));
            // Removing the name instead of truncating the file matters for hard links: writing
            // into a shared inode would change the file under its other names too.
            if (::unlinkat(parent.get(), leaf, 0) != 0)
                return fail(os_error(Kind::Write, name, errno));
        } else if (errno != ENOENT) {
            return fail(os_error(Kind::Write, name, errno));
        }
        return parent;
    }

    Status write_file(struct archive* a, struct archive_entry* e, const Pieces& pieces,
                      const std::string& name) {
        // What the entry claims counts before anything is read: a sparse file or a
        // short stream must not get past the cap through its declared size.
        const std::uint64_t claimed = archive_entry_size_is_set(e) && archive_entry_size(e) > 0
                                          ? static_cast<std::uint64_t>(archive_entry_size(e))
                                          : 0;
        // An entry without a set size, or with a size of 0, claims nothing and is counted block by
        // block in the loop.
        TRY(count_bytes(claimed, name));
        Fd parent = TRY(prepare_leaf(pieces, name));
        // O_EXCL insists on a new file, now that prepare_leaf has cleared the name. Until the
        // content is complete it is readable by its owner alone; the archive's mode follows at the
        // end.
        Fd out(::openat(parent.get(), pieces.back().c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0) return fail(os_error(Kind::Write, name, errno));
        // Recorded before the first byte, so a file that passes the byte limit halfway is removed
        // as well.
        created_.push_back({pieces, false});
        std::uint64_t end = 0;
        for (;;) {
            if (options_.stop.stop_requested()) return fail(cancelled());
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int r = archive_read_data_block(a, &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            // A warning still comes with usable data; only codes below ARCHIVE_WARN end the
            // unpack.
            if (r < ARCHIVE_WARN) return fail(read_error(a, name));
            // Past what the entry claimed, every byte counts as well.
            const std::uint64_t block_end =
                static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
            // Counts just the part beyond both the claim and the furthest block so far. With 100
            // claimed, a block ending at 60 adds nothing, one ending at 130 adds 30, and the next
            // ending at 150 adds 20.
            const std::uint64_t counted = std::max(end, claimed);
            if (block_end > counted) TRY(count_bytes(block_end - counted, name));
            end = std::max(end, block_end);
            const char* p = static_cast<const char*>(block);
            while (size > 0) {
                // Each block is written at its own offset, so gaps between blocks stay holes. A
                // short write moves pointer, size and offset on together and the loop writes the
                // rest.
                const ssize_t n = ::pwrite(out.get(), p, size, offset);
                if (n < 0 && errno == EINTR) continue;
                // A write that takes 0 bytes sets no errno, so it is reported as a full disk
                // instead of being tried forever.
                if (n <= 0) return fail(os_error(Kind::Write, name, n < 0 ? errno : ENOSPC));
                p += n;
                size -= static_cast<std::size_t>(n);
                offset += n;
            }
        }
        // A sparse file may end in a hole.
        if (archive_entry_size_is_set(e) && ::ftruncate(out.get(), archive_entry_size(e)) != 0)
            return fail(os_error(Kind::Write, name, errno));
        // fchmod is not subject to the umask, so the file gets exactly the masked bits: 04755
        // becomes 0755.
        if (::fchmod(out.get(), archive_entry_perm(e) & MODE_MASK) != 0)
            return fail(os_error(Kind::Write, name, errno));
        // Some file systems report a failed write only on close, so its result decides whether the
        // entry was written.
        if (const std::error_code closed = out.close())
            return fail(os_error(Kind::Write, name, closed.value()));
        return {};
    }

    Status make_symlink(struct archive_entry* e, const Pieces& pieces, const std::string& name) {
        // The depth is taken from the place the filter chose, not from the archive's path:
        // "pkg/bin/l" placed at "bin/l" may climb one level, not two. The target text itself goes
        // to disk unchanged.
        const char* target = archive_entry_symlink(e);
        if (target == nullptr || !link_target_inside(target, pieces.size() - 1))
            return fail(archive_error(Kind::UnsafeLink, name, target ? target : ""));
        Fd parent = TRY(prepare_leaf(pieces, name));
        if (::symlinkat(target, parent.get(), pieces.back().c_str()) != 0)
            return fail(os_error(Kind::Write, name, errno));
        created_.push_back({pieces, false});
        return {};
    }

    Status make_hardlink(const char* target, const Pieces& pieces, const std::string& name) {
        // A hard link names its target by its path in the archive, so the target takes the same
        // way as an entry: normalised, then through the filter as a file. If the filter strips one
        // component, "pkg/a" is looked up as "a".
        auto normal = paths::split_inside(target);
        if (!normal) return fail(archive_error(Kind::UnsafeLink, name, target));
        auto to = TRY(place(name, join(*normal), EntryKind::File));
        if (!to) return {};  // its target was skipped, so is the link
        // Nothing is created on the way to the target: its directory must be there already,
        // normally from an earlier entry.
        Fd from_dir = TRY(open_dir(std::span(*to).first(to->size() - 1), name, false));
        struct stat st {};
        // Only a regular file: a hard link to a symbolic link would move that link
        // to another depth, where its target may lead outside.
        if (::fstatat(from_dir.get(), to->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            return fail(archive_error(Kind::UnsafeLink, name, target));
        // Comes after the checks of the target, so a refused link does not cost the file that
        // stood in its place.
        Fd parent = TRY(prepare_leaf(pieces, name));
        if (::linkat(from_dir.get(), to->back().c_str(), parent.get(), pieces.back().c_str(), 0) !=
            0)
            return fail(os_error(Kind::Write, name, errno));
        created_.push_back({pieces, false});
        return {};
    }

  public:
    // Removes what this unpack made, latest first, so directories are empty by then.
    // Nothing here was made through a link, so the same walk finds it again.
    void remove_created() {
        // Removal goes as far as it can and reports nothing. A name recorded twice is simply gone
        // the second time, and a directory that holds anything else stays, since AT_REMOVEDIR
        // removes only empty ones.
        for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
            const Pieces& pieces = it->first;
            auto parent = open_dir(std::span(pieces).first(pieces.size() - 1), "", false);
            if (!parent) continue;
            ::unlinkat(parent->get(), pieces.back().c_str(), it->second ? AT_REMOVEDIR : 0);
        }
        created_.clear();
    }

    static Error read_error(struct archive* a, const std::string& name) {
        // libarchive may have no text for the last error, and a null pointer must not become a
        // std::string.
        const char* why = archive_error_string(a);
        return archive_error(Kind::Read, name, why ? why : "unreadable archive");
    }

  private:
    // Compares with what is left instead of adding first, as a huge claimed size could wrap the
    // sum. With a limit of 100 and 70 counted, 30 more pass and 31 fail; a refused amount is not
    // added.
    Status count_bytes(std::uint64_t n, const std::string& name) {
        if (n > limits_.max_bytes - std::min(bytes_, limits_.max_bytes))
            return fail(archive_error(Kind::TooLarge, name,
                                      fmt::format("more than {} bytes", limits_.max_bytes)));
        bytes_ += n;
        return {};
    }

    int root_;
    const Limits& limits_;
    const Options& options_;
    std::uint64_t entries_ = 0;
    std::uint64_t bytes_ = 0;
    // Everything made so far, in order; true for a directory.
    std::vector<std::pair<Pieces, bool>> created_;
    // Holds only the directories that the archive lists, with their unmasked modes; implied ones
    // are not touched by finish().
    std::vector<std::pair<Pieces, mode_t>> dir_modes_;
};

}  // namespace

std::string error_display(const ArchiveError& e) {
    switch (e.kind) {
        case Kind::Open:
            return fmt::format("Failed to open archive: {}", e.detail);
        case Kind::Read:
            // The entry is empty when the failure belongs to the archive as a whole, such as an
            // unreadable header.
            return e.entry.empty()
                       ? fmt::format("Failed to read archive: {}", e.detail)
                       : fmt::format("Failed to read archive entry {:?}: {}", e.entry, e.detail);
        case Kind::UnsafePath:
            return fmt::format("Archive entry {:?} leaves the destination directory", e.entry);
        case Kind::UnsafeLink:
            return fmt::format("Archive link {:?} points outside the destination directory ({:?})",
                               e.entry, e.detail);
        case Kind::ThroughLink:
            return fmt::format("Archive entry {:?} would be written through a link", e.entry);
        case Kind::SpecialFile:
            return fmt::format("Archive entry {:?} is a special file", e.entry);
        case Kind::Conflict:
            return fmt::format("Archive entry {:?} conflicts with an earlier entry", e.entry);
        case Kind::Write:
            return fmt::format("Failed to unpack archive entry {:?}: {}", e.entry, e.detail);
        case Kind::TooLarge:
            return fmt::format("Archive unpacks to {} (at entry {:?})", e.detail, e.entry);
    }
    // Reached only by a value outside the listed kinds.
    return "archive error";
}

std::string error_debug(const ArchiveError& e) {
    // Indexed by the numeric value of the kind, so the names must stay in the order of the
    // enumerators, and a new kind needs its name at the same position.
    static constexpr const char* names[] = {"Open",       "Read",        "UnsafePath",
                                            "UnsafeLink", "ThroughLink", "SpecialFile",
                                            "Conflict",   "Write",       "TooLarge"};
    return fmt::format("ArchiveError::{}({:?}, {:?})", names[static_cast<int>(e.kind)], e.entry,
                       e.detail);
}

Status extract(const fs::path& archive, Format format, const fs::path& dest, const Limits& limits,
               const Options& options) {
    Fd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return fail(os_error(Kind::Open, "", errno));
    return extract_fd(file.get(), format, dest, limits, options);
}

Status extract_fd(int archive_fd, Format format, const fs::path& dest, const Limits& limits,
                  const Options& options) {
    // Whatever was read through the descriptor before (a digest), the archive starts here.
    if (::lseek(archive_fd, 0, SEEK_SET) != 0) return fail(os_error(Kind::Open, "", errno));
    // The destination must exist already. It is opened without O_NOFOLLOW, so it may itself be
    // reached through a link; the ban on links starts below it.
    Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return fail(os_error(Kind::Write, dest.string(), errno));

    std::unique_ptr<struct archive, ReadDeleter> a(archive_read_new());
    if (!a) return fail(archive_error(Kind::Read, "", "out of memory"));
    // Only the reader for the requested format is enabled, so an archive of another kind is not
    // silently accepted.
    if (format == Format::Zip) {
        archive_read_support_format_zip(a.get());
    } else {
        archive_read_support_filter_gzip(a.get());
        archive_read_support_format_tar(a.get());
    }
    if (archive_read_open_fd(a.get(), archive_fd, 64 * 1024) != ARCHIVE_OK)
        return fail(Extractor::read_error(a.get(), ""));

    Extractor extractor(root.get(), limits, options);
    for (;;) {
        if (options.stop.stop_requested()) return fail(cancelled());
        struct archive_entry* e = nullptr;
        const int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(Extractor::read_error(a.get(), ""));
        if (auto s = extractor.entry(a.get(), e); !s) {
            const auto* err = s.error().get_if<ArchiveError>();
            // The list is cleared only on this path, where a partial tree could be as large as the
            // limit allows. A stop request or any other error returns with the unpacked files
            // still there.
            if (err != nullptr && err->kind == Kind::TooLarge) extractor.remove_created();
            return s;
        }
    }
    // Reached only at the end of the archive, so after a failure the listed directory modes are
    // not applied.
    return extractor.finish();
}

Filter strip_components(std::size_t n) {
    // With n = 2, "a/b/c/d" moves `at` to 2, then to 4, and gives "c/d". "a/b" has no second slash
    // and is skipped, and n = 0 gives the path unchanged.
    return [n](const EntryInfo& e) -> std::optional<std::string> {
        std::size_t at = 0;
        for (std::size_t i = 0; i < n; ++i) {
            at = e.path.find('/', at);
            if (at == std::string::npos) return std::nullopt;
            ++at;
        }
        return e.path.substr(at);
    };
}

}  // namespace shared::archive
