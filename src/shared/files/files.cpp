#include "shared/files/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "shared/base/file_io.hpp"
#include "shared/base/text.hpp"
#include "shared/files/hashing.hpp"
#include "shared/runtime/runtime.hpp"
#include "shared/runtime/task_runner.hpp"

namespace shared::files {

namespace fs = std::filesystem;

namespace {

// One buffer per thread, reused. Its pages are touched fresh by every thread that
// hashes, which costs more than the few extra reads a smaller buffer makes on big
// files (client jars, libraries).
constexpr std::size_t HASH_BUFFER_SIZE = 64 * 1024;

// Runs on a blocking-pool thread.
// From the start of the file, by offset, so the descriptor's position stays as it was.
Result<std::string> hash_open(int fd, HashAlgo algo, const std::stop_token& stop) {
    thread_local const std::unique_ptr<char[]> buffer(new char[HASH_BUFFER_SIZE]);
    Hasher hasher(algo);
    off_t at = 0;
    for (;;) {
        if (stop.stop_requested()) return fail(cancelled());
        const ssize_t got = ::pread(fd, buffer.get(), HASH_BUFFER_SIZE, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(io_error(last_os_error()));
        if (got == 0) break;
        hasher.update(buffer.get(), static_cast<std::size_t>(got));
        at += got;
    }
    return hasher.hex_digest();
}

Result<std::string> hash_now(const fs::path& path, HashAlgo algo, const std::stop_token& stop) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(io_error(last_os_error()));
    return hash_open(fd.get(), algo, stop);
}

bool is_present_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);  // follows links; a failed test counts as "no"
}

// A directory is listed once it holds this many of the files asked about.
constexpr std::size_t LIST_FROM = 4;
// Names read from one listing per file asked about, beyond which a large directory
// is not read further and its remaining files are tested one by one.
constexpr std::size_t LIST_NAMES_PER_FILE = 8;

}  // namespace

// A system call per file is most of what testing thousands of asset objects costs, so
// a directory that holds several of them is listed instead: a name it lists as a
// regular file needs no test of its own. Any other (a link, a name the volume spells
// otherwise, a name past the part of the listing read) is tested by itself.
std::vector<char> present_files(const std::vector<std::string_view>& paths) {
    std::vector<char> out(paths.size(), 0);
    struct Item {
        std::string_view name;
        std::size_t index;
    };
    struct ByName {
        bool operator()(const Item& a, const Item& b) const { return a.name < b.name; }
        bool operator()(const Item& a, std::string_view b) const { return a.name < b; }
        bool operator()(std::string_view a, const Item& b) const { return a < b.name; }
    };
    std::unordered_map<std::string_view, std::size_t> group_of;
    std::vector<std::pair<std::string_view, std::vector<Item>>> groups;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string_view p = paths[i];
        const std::size_t slash = p.rfind('/');
        const std::string_view name =
            slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
        if (slash == 0 || name.empty() || name == "." || name == "..") {
            out[i] = is_present_file(fs::path(paths[i]));
            continue;
        }
        const std::string_view dir = p.substr(0, slash);
        auto [it, fresh] = group_of.try_emplace(dir, groups.size());
        if (fresh) groups.emplace_back(dir, std::vector<Item>{});
        groups[it->second].second.push_back({name, i});
    }
    for (auto& [dir_name, items] : groups) {
        DIR* dir = nullptr;
        if (items.size() >= LIST_FROM) {
            dir = ::opendir(std::string(dir_name).c_str());
            // Where the directory is not there, none of its files is.
            if (dir == nullptr && (errno == ENOENT || errno == ENOTDIR)) continue;
        }
        std::vector<char> listed(items.size(), 0);
        if (dir != nullptr) {
            std::sort(items.begin(), items.end(), ByName{});
            std::size_t budget = items.size() * LIST_NAMES_PER_FILE;
            while (budget-- > 0) {
                const dirent* e = ::readdir(dir);
                if (e == nullptr) break;
                if (e->d_type != DT_REG) continue;
                auto [lo, hi] = std::equal_range(items.begin(), items.end(),
                                                 std::string_view(e->d_name), ByName{});
                for (auto it = lo; it != hi; ++it)
                    listed[static_cast<std::size_t>(it - items.begin())] = 1;
            }
            ::closedir(dir);
        }
        for (std::size_t k = 0; k < items.size(); ++k)
            out[items[k].index] =
                listed[k] != 0 || is_present_file(fs::path(paths[items[k].index]));
    }
    return out;
}

Result<std::string> hash_file_algo(const fs::path& path, HashAlgo algo, std::stop_token stop) {
    return runtime::run_blocking([&] { return hash_now(path, algo, stop); });
}

Result<std::string> hash_fd(int fd, HashAlgo algo, std::stop_token stop) {
    return runtime::run_blocking([&] { return hash_open(fd, algo, stop); });
}

Result<std::string> hash_file(const fs::path& path, std::stop_token stop) {
    return hash_file_algo(path, HashAlgo::sha1, std::move(stop));
}

Result<std::vector<std::string>> hash_files_algo(std::vector<fs::path> paths, HashAlgo algo,
                                                 const progress::CounterHandle& bar,
                                                 std::stop_token stop) {
    struct HashTask {
        fs::path path;
        HashAlgo algo;
        Result<std::string> operator()(std::stop_token stop) const {
            return hash_file_algo(path, algo, std::move(stop));
        }
    };
    std::vector<HashTask> tasks;
    tasks.reserve(paths.size());
    for (auto& p : paths) tasks.push_back(HashTask{std::move(p), algo});
    return task_runner::run_tasks_with_progress(bar, std::move(tasks), std::move(stop));
}

Result<std::vector<std::string>> hash_files(std::vector<fs::path> paths,
                                            const progress::CounterHandle& bar,
                                            std::stop_token stop) {
    return hash_files_algo(std::move(paths), HashAlgo::sha1, bar, std::move(stop));
}

namespace {

// Whether lexically_normal would change the text: an empty, "." or ".." component.
// A path of plain components (the usual case) needs no parsing into components.
bool needs_normalizing(std::string_view p) {
    if (p.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(p.find('/', start), p.size());
        const std::string_view part = p.substr(start, end - start);
        // A leading "/" and a trailing one stay as they are.
        if (part.empty() ? (start != 0 && end != p.size()) : (part == "." || part == ".."))
            return true;
        if (end == p.size()) return false;
        start = end + 1;
    }
}

}  // namespace

std::string file_key(const fs::path& path) {
    if (!needs_normalizing(path.native())) return text::fold_case(path.native());
    return text::fold_case(path.lexically_normal().native());
}

Result<std::vector<DownloadEntry>> get_download_entries(std::vector<CheckEntry> entries,
                                                        const progress::CounterHandle& bar,
                                                        std::stop_token stop) {
    constexpr HashAlgo ALGOS[] = {HashAlgo::sha1, HashAlgo::sha256, HashAlgo::sha512};

    // Present files with an expected hash, one list per algorithm; a file named by
    // several entries is hashed once.
    std::map<HashAlgo, std::vector<fs::path>> to_hash;
    std::map<std::pair<HashAlgo, fs::path>, std::string> digests;
    std::vector<const CheckEntry*> checked;
    std::vector<std::string_view> checked_paths;
    for (const CheckEntry& e : entries) {
        if (!e.hash || e.trust_present) continue;
        checked.push_back(&e);
        checked_paths.push_back(e.path.native());
    }
    const std::vector<char> checked_present = present_files(checked_paths);
    // The largest files are hashed first: the sync waits for the last one to end, and
    // a large jar started late would run on alone after the small ones are done.
    std::vector<const CheckEntry*> present_checked;
    for (std::size_t i = 0; i < checked.size(); ++i)
        if (checked_present[i]) present_checked.push_back(checked[i]);
    std::stable_sort(present_checked.begin(), present_checked.end(),
                     [](const CheckEntry* a, const CheckEntry* b) {
                         return a->size.value_or(0) > b->size.value_or(0);
                     });
    for (const CheckEntry* e : present_checked)
        if (digests.try_emplace({e->algo, e->path}).second) to_hash[e->algo].push_back(e->path);
    // Digests are kept per algorithm too, so one file checked in two algorithms is
    // compared with the digest of the right one.
    for (HashAlgo algo : ALGOS) {
        auto it = to_hash.find(algo);
        if (it == to_hash.end()) continue;
        std::vector<fs::path> paths = it->second;
        std::vector<std::string> hashed = TRY(hash_files_algo(std::move(paths), algo, bar, stop));
        for (std::size_t i = 0; i < hashed.size(); ++i)
            digests[{algo, it->second[i]}] = std::move(hashed[i]);
    }

    // Tested again after the hashing: a file may have come or gone meanwhile.
    std::vector<std::string_view> all_paths;
    all_paths.reserve(entries.size());
    for (const CheckEntry& e : entries) all_paths.push_back(e.path.native());
    const std::vector<char> present = present_files(all_paths);

    std::vector<DownloadEntry> out;
    std::map<std::string, std::size_t> slot_of;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        CheckEntry& e = entries[i];
        if (present[i]) {
            if (!e.hash || e.trust_present) continue;
            auto d = digests.find({e.algo, e.path});
            if (d == digests.end())
                return fail(CheckDownloadError{CheckDownloadErrorKind::HashMissing, e.path});
            if (d->second == *e.hash) continue;
        }
        DownloadEntry d{std::move(e.url), e.path, std::move(e.hash), e.algo, e.size};
        auto [it, fresh] = slot_of.try_emplace(file_key(d.path), out.size());
        if (fresh)
            out.push_back(std::move(d));
        else
            out[it->second] = std::move(d);
    }
    return out;
}

Status remove_file_or_dir(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    const bool file = fs::is_regular_file(st);
    if (!file && !fs::is_directory(st)) return {};
    return runtime::run_blocking([&]() -> Status {
        std::error_code e;
        // Neither call follows a link: a linked directory loses the link, not its files.
        if (file)
            fs::remove(path, e);
        else
            fs::remove_all(path, e);
        if (e) return fail(io_error(e));
        return {};
    });
}

std::string error_display(const CheckDownloadError& e) {
    return fmt::format("Hash of file {} is missing", e.path.string());
}
std::string error_debug(const CheckDownloadError& e) {
    return fmt::format("HashMissing({:?})", e.path.string());
}

}  // namespace shared::files
