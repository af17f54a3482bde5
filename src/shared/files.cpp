#include "shared/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <utility>

#include "shared/file_io.hpp"
#include "shared/hashing.hpp"
#include "shared/runtime.hpp"
#include "shared/task_runner.hpp"
#include "shared/text.hpp"

namespace shared::files {

namespace fs = std::filesystem;

namespace {

// Large reads keep the number of system calls low on big files (client jars,
// libraries) and cost nothing on small ones; one buffer per thread is reused.
constexpr std::size_t HASH_BUFFER_SIZE = 256 * 1024;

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

}  // namespace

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
    for (const CheckEntry& e : entries) {
        if (!e.hash || e.trust_present || !is_present_file(e.path)) continue;
        if (digests.try_emplace({e.algo, e.path}).second) to_hash[e.algo].push_back(e.path);
    }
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

    std::vector<DownloadEntry> out;
    std::map<std::string, std::size_t> slot_of;
    for (CheckEntry& e : entries) {
        if (is_present_file(e.path)) {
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
