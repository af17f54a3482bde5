// The one way the launcher unpacks ZIP and tar.gz archives (Java runtimes,
// natives, installers, updates).
//
// Archives come from the network, so every entry is checked before anything is
// written: its path must stay inside the destination (no absolute names, no ".."),
// nothing is written through a link (one planted earlier by the archive or already
// there), a symbolic link may only point inside the destination, a hard link only
// to a regular file inside it, and device nodes, FIFOs and sockets are refused.
// Modes are kept but masked: no set-uid, set-gid or sticky bit, nothing
// world-writable; directories always stay usable by their owner.
//
// Every use states how much it may unpack: a small archive can claim or hold far
// more than it takes on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "shared/base/error.hpp"

namespace shared::archive {

namespace fs = std::filesystem;

enum class Format { Zip, TarGz };

enum class EntryKind { File, Directory, Symlink, Hardlink };

// One entry as the filter sees it: `path` is relative and normalised ("a/b/c":
// no leading "./", no empty or "." pieces, no trailing "/").
struct EntryInfo {
    std::string path;
    EntryKind kind;
};

// Picks the entries to unpack: none skips the entry, a path puts it there
// (relative to the destination, checked like any entry path). A hard link's
// target goes through the filter as well, as a file.
using Filter = std::function<std::optional<std::string>(const EntryInfo&)>;

struct Options {
    Filter filter;  // empty: every entry at its own path
    std::stop_token stop;
    // Pass over an entry whose own path would leave the destination instead of
    // refusing the archive (for jars whose stray entries are not needed).
    bool skip_unsafe_paths = false;
};

// The most an unpack may write: bytes of file content (as written, or as an entry
// claims, whichever is more) and entries of any kind.
struct Limits {
    std::uint64_t max_bytes;
    std::uint64_t max_entries;
};

struct ArchiveError {
    enum class Kind {
        Open,         // the archive file cannot be opened
        Read,         // the archive is damaged or not of its format
        UnsafePath,   // an entry path that leaves the destination
        UnsafeLink,   // a link whose target leaves the destination
        ThroughLink,  // an entry that would be written through a link
        SpecialFile,  // a device node, FIFO or socket
        Conflict,     // a directory where a file goes, or a file where a directory goes
        Write,        // the file system refused
        TooLarge,     // past the bytes or entries allowed (detail says which)
    };
    Kind kind;
    std::string entry;   // the entry's path as the archive gives it
    std::string detail;  // a link target, or the OS error's text
};
std::string error_display(const ArchiveError& e);
std::string error_debug(const ArchiveError& e);

// Unpacks `archive` into the existing directory `dest`. Stops at the first refused
// entry with an ArchiveError (what was written before it stays); a stop request
// gives shared::cancelled(). Past `limits` it stops with TooLarge and removes
// everything it wrote. Blocking.
[[nodiscard]] Status extract(const fs::path& archive, Format format, const fs::path& dest,
                             const Limits& limits, const Options& options = {});
// extract for the archive open at `archive_fd`, read from its start and through that
// descriptor only (left open). A file whose digest was checked is unpacked this way,
// from the descriptor it was hashed through, so a file renamed to its path since is
// never what lands.
[[nodiscard]] Status extract_fd(int archive_fd, Format format, const fs::path& dest,
                                const Limits& limits, const Options& options = {});

// A filter that drops the first `n` pieces of every path and skips entries that
// have no piece left (the top directory of a packed tree).
Filter strip_components(std::size_t n);

}  // namespace shared::archive
