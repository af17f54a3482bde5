// Unpacking the native jars of an instance's libraries.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/version/sync.hpp"
#include "shared/adaptive_download/errors.hpp"
#include "shared/archive.hpp"
#include "shared/base/file_io.hpp"
#include "shared/paths/paths.hpp"

namespace launcher::version::sync {

namespace vm = shared::version::version_metadata;
using shared::Status;

namespace {

// Native jars hold a few libraries of some MB each.
constexpr shared::archive::Limits NATIVES_LIMITS{.max_bytes = 64ull << 20, .max_entries = 10000};

std::uint32_t le(const std::string& d, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
    return v;
}

// libarchive hands out entry names as C strings, so a name holding a NUL reaches the
// filter cut short, looking harmless. The raw names are read here from the ZIP's
// central directory and local headers: the visible part of every such name, as the
// filter will see it. A damaged directory yields what could be read; the extraction
// reports the damage itself.
std::set<std::string> names_cut_by_nul(int jar) {
    std::set<std::string> out;
    if (::lseek(jar, 0, SEEK_SET) != 0) return out;
    auto read = shared::files::read_to_end(jar);
    if (!read) return out;
    const std::string d = std::move(*read);
    auto note = [&](std::size_t at, std::size_t len) {
        if (at + len > d.size()) return;
        const std::string_view name(d.data() + at, len);
        const auto nul = name.find('\0');
        if (nul == std::string_view::npos) return;
        if (auto pieces = shared::paths::split_inside(name.substr(0, nul))) {
            std::string joined;
            for (const auto& p : *pieces) joined += (joined.empty() ? "" : "/") + p;
            out.insert(std::move(joined));
        }
    };
    if (d.size() < 22) return out;
    std::size_t eocd = std::string::npos;
    const std::size_t lowest = d.size() > 22 + 65535 ? d.size() - 22 - 65535 : 0;
    for (std::size_t i = d.size() - 22 + 1; i-- > lowest;)
        if (le(d, i, 4) == 0x06054b50) {
            eocd = i;
            break;
        }
    if (eocd == std::string::npos) return out;
    std::size_t at = le(d, eocd + 16, 4);
    const std::size_t count = le(d, eocd + 10, 2);
    for (std::size_t n = 0; n < count && at + 46 <= d.size(); ++n) {
        if (le(d, at, 4) != 0x02014b50) break;
        const std::size_t name_len = le(d, at + 28, 2);
        const std::size_t local = le(d, at + 42, 4);
        note(at + 46, name_len);
        if (local + 30 <= d.size() && le(d, local, 4) == 0x04034b50)
            note(local + 30, le(d, local + 26, 2));
        at += 46 + name_len + le(d, at + 30, 2) + le(d, at + 32, 2);
    }
    return out;
}

Result<std::array<std::int64_t, 6>> file_state(int fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return shared::fail(shared::io_error(std::error_code(errno, std::generic_category()),
                                             "Failed to read the state of " + path.string()));
    return std::array<std::int64_t, 6>{static_cast<std::int64_t>(st.st_size),
                                       static_cast<std::int64_t>(st.st_ino),
                                       static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                       static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                                       static_cast<std::int64_t>(st.st_ctim.tv_sec),
                                       static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

}  // namespace

Result<CheckedJars> check_native_jars(const std::vector<Library>& libraries,
                                      const fs::path& libraries_dir,
                                      std::vector<CheckEntry>& library_entries,
                                      std::vector<DownloadEntry>& downloads, std::stop_token stop) {
    std::set<std::string> jar_keys;
    for (const Library& lib : libraries)
        if (auto jar = lib.get_os_native_path(libraries_dir, vm::TARGET_OS, vm::TARGET_ARCH))
            jar_keys.insert(shared::files::file_key(*jar));
    // The later of two entries for one file wins, as in the check; a jar that some
    // entry names without a digest is left to the check as it is.
    std::map<std::string, const CheckEntry*> last;
    std::set<std::string> unhashed;
    for (const CheckEntry& e : library_entries) {
        std::string key = shared::files::file_key(e.path);
        if (!jar_keys.contains(key)) continue;
        if (!e.hash || e.trust_present) unhashed.insert(key);
        last.insert_or_assign(std::move(key), &e);
    }
    for (const std::string& key : unhashed) last.erase(key);

    CheckedJars out;
    std::vector<DownloadEntry> fetch;
    for (const auto& [key, entry] : last) {
        const CheckEntry& e = *entry;
        auto opened = shared::files::open_regular_file(e.path);
        if (opened) {
            shared::files::Fd fd = std::move(*opened);
            const auto seen = TRY(file_state(fd.get(), e.path));
            const std::string got = TRY(shared::files::hash_fd(fd.get(), e.algo, stop));
            if (got == *e.hash) {
                out.emplace(key, CheckedJar{std::move(fd), e, seen});
                continue;
            }
        }
        // Missing, no regular file or other content: fetched, as the check would.
        fetch.push_back(DownloadEntry{e.url, e.path, e.hash, e.algo, e.size});
    }
    std::erase_if(library_entries, [&](const CheckEntry& e) {
        return last.contains(shared::files::file_key(e.path));
    });
    for (DownloadEntry& d : fetch) downloads.push_back(std::move(d));
    return out;
}

Status extract_natives(const std::vector<Library>& libraries, const fs::path& libraries_dir,
                       const fs::path& natives_dir, const std::vector<CheckEntry>& checked,
                       const CheckedJars& jars, std::stop_token stop) {
    // The later of two entries for one file wins, as in the check.
    std::map<std::string, const CheckEntry*> digest_of;
    for (const CheckEntry& c : checked)
        if (c.hash) digest_of.insert_or_assign(shared::files::file_key(c.path), &c);
    TRY(shared::paths::ensure_dir(natives_dir));
    for (const Library& lib : libraries) {
        auto jar = lib.get_os_native_path(libraries_dir, vm::TARGET_OS, vm::TARGET_ARCH);
        if (!jar) continue;
        // One descriptor for the digest, the names and the unpack: a file put at the
        // jar's path after its check is never what lands.
        const std::string key = shared::files::file_key(*jar);
        shared::files::Fd own;
        int file = -1;
        const CheckEntry* want = nullptr;
        if (auto j = jars.find(key); j != jars.end()) {
            file = j->second.fd.get();
            // Written in place since its check: hashed again before it is trusted.
            if (TRY(file_state(file, *jar)) != j->second.seen) want = &j->second.entry;
        } else {
            auto opened = shared::files::open_regular_file(*jar);
            if (!opened)
                return shared::fail(std::move(opened).error().context("Failed to open native jar " +
                                                                      jar->string()));
            own = std::move(*opened);
            file = own.get();
            if (auto c = digest_of.find(key); c != digest_of.end()) want = c->second;
        }
        if (want) {
            std::string got = TRY(shared::files::hash_fd(file, want->algo, stop));
            if (got != *want->hash)
                return shared::fail(shared::Error(
                    shared::adaptive_download::HashMismatch{*jar, *want->hash, std::move(got)}));
        }
        const std::set<std::string> cut = names_cut_by_nul(file);
        shared::archive::Options options;
        options.stop = stop;
        // Names that leave the directory and links are stray entries of a jar, not
        // native code: they are passed over, the rest is unpacked.
        options.skip_unsafe_paths = true;
        options.filter = [&cut](const shared::archive::EntryInfo& e) -> std::optional<std::string> {
            using Kind = shared::archive::EntryKind;
            if (e.kind == Kind::Symlink || e.kind == Kind::Hardlink) return std::nullopt;
            if (cut.contains(e.path)) return std::nullopt;
            return e.path;
        };
        TRY(shared::archive::extract_fd(file, shared::archive::Format::Zip, natives_dir,
                                        NATIVES_LIMITS, options));
    }
    return {};
}

}  // namespace launcher::version::sync
