// Times the adaptive downloader against `curl --parallel --parallel-max 50` on
// file sets shaped like an instance, served from memory by a local server on
// 127.0.0.1, and times the check of the files once they are present.
//
// Run through scripts/bench-download; `bench_download --help` lists the options.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "shared/adaptive_download/adaptive_download.hpp"
#include "shared/files/files.hpp"
#include "shared/files/hashing.hpp"
#include "shared/http/http.hpp"

// Builds two file sets in memory, serves their bodies over HTTP on a loopback port, and in each
// round downloads a set into an emptied directory and then hashes what the project's own
// downloader wrote. The set builders fill one shared map from request path to body alongside each
// FileSet, so a File's rel is the map key without its leading slash. That map moves into the
// server before the first request and is only read from then on. A failed download or check ends
// the process through die; otherwise the medians of the rounds are printed, one row per set.
extern char** environ;

namespace fs = std::filesystem;
using shared::files::DownloadEntry;
using shared::files::HashAlgo;
using Clock = std::chrono::steady_clock;

namespace {

// rel has no leading slash because it is joined both to the base URL, which ends in one, and to an
// output directory, where a leading slash would make the path absolute and drop the directory.
struct File {
    std::string rel;
    std::size_t size = 0;
    std::string sha1;
};

struct FileSet {
    std::string name;
    std::vector<File> files;
    std::size_t bytes() const {
        std::size_t n = 0;
        for (const File& f : files) n += f.size;
        return n;
    }
};

// Content that does not compress and differs per file.
std::string make_content(std::size_t size, std::uint64_t seed) {
    std::string s(size, '\0');
    // The added 1 lets seed 0 start from state 1. A state of zero would stay zero through the
    // shifts below and fill the string with zero bytes.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The last step copies only what is left: for size 20 the steps at 0 and 8 copy 8 bytes
        // and the step at 16 copies 4.
        std::memcpy(s.data() + i, &x, std::min<std::size_t>(8, size - i));
    }
    return s;
}

// A digest starting "ab12" gives "objects/ab/ab12...", so the objects spread over up to 256
// directories.
std::string object_path(const std::string& digest) {
    return "objects/" + digest.substr(0, 2) + "/" + digest;
}

// 4,000 objects of 1-100 KB and 40 libraries of 0.1-5 MB.
FileSet instance_set(std::unordered_map<std::string, std::shared_ptr<const std::string>>& store) {
    FileSet set{"instance-like (4000 x 1-100 KB + 40 x 0.1-5 MB)", {}};
    // The fixed seed repeats sizes and contents from run to run. The size is drawn before the
    // content seed, so changing the order or number of draws changes every later file. By the mean
    // sizes, the set holds about 314 MB in memory.
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<std::size_t> small(1024, 100 * 1024);
    std::uniform_int_distribution<std::size_t> large(100 * 1024, 5 * 1024 * 1024);
    for (int i = 0; i < 4040; ++i) {
        std::size_t size = i < 4000 ? small(rng) : large(rng);
        auto body = std::make_shared<const std::string>(make_content(size, rng()));
        std::string digest = shared::files::hash_bytes(*body, HashAlgo::sha1);
        std::string rel = i < 4000
                              ? object_path(digest)
                              : fmt::format("libraries/org/example/lib{}/1.0/lib{}-1.0.jar", i, i);
        // The key starts with a slash as request paths do. The "i/" prefix keeps these files apart
        // from the "a/" files of the other set in the same map.
        store["/i/" + rel] = body;
        set.files.push_back({"i/" + rel, size, digest});
    }
    return set;
}

// The sizes of the game's 1.7.10 asset index, one file per distinct object.
FileSet asset_set(const fs::path& index,
                  std::unordered_map<std::string, std::shared_ptr<const std::string>>& store) {
    std::ifstream in(index);
    // A missing or malformed index throws here or in the at() calls below; main catches it and
    // removes the work directory.
    nlohmann::json doc = nlohmann::json::parse(in);
    std::vector<std::pair<std::string, std::size_t>> objects;
    for (const auto& [name, o] : doc.at("objects").items())
        objects.emplace_back(o.at("hash").get<std::string>(), o.at("size").get<std::size_t>());
    std::sort(objects.begin(), objects.end());
    // Names in the index can share an object, and unique drops only neighbouring duplicates, so
    // the sort has to come first. Two names with the same hash and size become one file.
    objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
    FileSet set{fmt::format("1.7.10 asset index ({} objects)", objects.size()), {}};
    std::uint64_t seed = 7;
    for (const auto& [hash, size] : objects) {
        auto body = std::make_shared<const std::string>(make_content(size, seed++));
        // The body is generated from the size alone, so the digest is computed anew; the index's
        // own hash would not match it.
        std::string digest = shared::files::hash_bytes(*body, HashAlgo::sha1);
        std::string rel = "a/" + object_path(digest);
        store["/" + rel] = body;
        set.files.push_back({rel, size, digest});
    }
    return set;
}

// Handlers on many threads search files_ without a lock, which holds only while nothing changes
// the map after construction. The constructor returns once the server is running, so base() can be
// used at once. The handler and the thread capture this, so the object must stay where it was
// built.
class MemoryServer {
  public:
    explicit MemoryServer(std::unordered_map<std::string, std::shared_ptr<const std::string>> files)
        : files_(std::move(files)) {
        // One worker per open connection: curl and the downloader both keep up to 50.
        server_.new_task_queue = [] { return new httplib::ThreadPool(96); };
        server_.set_keep_alive_max_count(1000000);
        server_.set_tcp_nodelay(true);
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            auto it = files_.find(req.path);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            // The provider below keeps its own reference to the body, since it runs after this
            // handler has returned. The library calls it until the whole length is sent, at most 1
            // MiB a time: a body of 2.5 MiB takes at least three calls.
            std::shared_ptr<const std::string> body = it->second;
            res.set_content_provider(
                body->size(), "application/octet-stream",
                [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    return sink.write(body->data() + offset,
                                      std::min<std::size_t>(length, 1 << 20));
                });
        });
        // Binding happens before the thread starts, so port_ is set before another thread or
        // base() can need it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~MemoryServer() {
        shared::http::close_idle_connections();
        // The listening thread ends only once stop is called, so joining it first would wait
        // forever.
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    std::unordered_map<std::string, std::shared_ptr<const std::string>> files_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// The work directory, removed on every way out.
fs::path work_dir;

// std::exit does not unwind main, so the directory has to be removed here. The error_code overload
// keeps a failed removal from throwing in place of the exit, and an empty work_dir means nothing
// was created yet.
[[noreturn]] void die(const std::string& message) {
    fmt::print(stderr, "{}\n", message);
    std::error_code ec;
    if (!work_dir.empty()) fs::remove_all(work_dir, ec);
    std::exit(1);
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Affects only what time_ours passes to the downloader; the warm check compares digests either
// way.
bool with_digests = true;

double time_ours(const FileSet& set, const std::string& base, const fs::path& out) {
    std::vector<DownloadEntry> entries;
    for (const File& f : set.files) {
        DownloadEntry e;
        e.url = base + f.rel;
        e.path = out / f.rel;
        if (with_digests) e.hash = f.sha1;
        entries.push_back(std::move(e));
    }
    // The clock starts after the entries are built, so only the download itself is timed.
    auto t = Clock::now();
    shared::Status st = shared::adaptive_download::download_files(
        std::move(entries), shared::progress::no_progress_bar());
    double s = seconds_since(t);
    if (!st) die("our download failed: " + st.error().debug());
    return s;
}

double time_curl(const FileSet& set, const std::string& base, const fs::path& out,
                 const fs::path& config) {
    {
        // The inner scope closes the stream, and so flushes it, before curl reads the file. Each
        // url line is paired with the output line after it.
        std::ofstream cfg(config);
        for (const File& f : set.files)
            cfg << "url = \"" << base << f.rel << "\"\noutput = \"" << (out / f.rel).string()
                << "\"\n";
    }
    std::string cfg = config.string();
    // cfg must outlive this array, which borrows its characters. --create-dirs is needed because
    // the output directory was just removed, and --fail turns a 404 into a failing exit status.
    std::vector<const char*> argv = {
        "curl",     "--parallel",          "--parallel-max", "50",        "--create-dirs", "--fail",
        "--silent", "--no-progress-meter", "--config",       cfg.c_str(), nullptr};
    // The measured time includes starting the curl process and its reading of the config, up to
    // its exit.
    auto t = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0)
        die("cannot start curl");
    int status = 0;
    waitpid(pid, &status, 0);
    double s = seconds_since(t);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(fmt::format("curl failed with status {}", status));
    // The message above shows the raw wait status, not the exit code: exit code 22 appears as
    // 5632, which is 22 * 256.
    return s;
}

// The check of an instance whose files are all present: every file hashed and
// compared by files::get_download_entries, which must find nothing to fetch.
double time_warm_check(const FileSet& set, const fs::path& out) {
    std::vector<shared::files::CheckEntry> entries;
    for (const File& f : set.files) {
        shared::files::CheckEntry e;
        e.url = "http://unused.invalid/" + f.rel;
        e.path = out / f.rel;
        e.hash = f.sha1;
        entries.push_back(std::move(e));
    }
    auto t = Clock::now();
    auto needed = shared::files::get_download_entries(std::move(entries),
                                                      shared::progress::no_progress_bar());
    double s = seconds_since(t);
    if (!needed) die("the check failed: " + needed.error().debug());
    // A non-empty list means the check worked but a file is absent or differs, so this also
    // verifies the preceding download when it ran without digests.
    if (!needed->empty())
        die(fmt::format("{} files missing or different after our download", needed->size()));
    return s;
}

// Sorts its own copy. The input must not be empty, which rounds >= 1 ensures; an even count gives
// the upper middle value, so 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    bool only_ours = false;
    fs::path index = VORN_FIXTURES_DIR "/mojang/assets/indexes/1.7.10.json";
    const char* usage =
        "usage: bench_download [--rounds N] [--no-digests] [--only-ours]\n"
        "  --rounds N    measurements per file set, 1 to 1000, the median is shown (default 3)\n"
        "  --no-digests  our downloader gets no digests to verify\n"
        "  --only-ours   skip curl (for profiling)\n";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds") {
            // A missing value becomes empty text, which from_chars rejects, so it ends in the same
            // message as a bad number. Comparing p with end rejects "3x", where parsing stops
            // after the 3.
            const char* text = i + 1 < argc ? argv[++i] : "";
            const char* end = text + std::strlen(text);
            auto [p, ec] = std::from_chars(text, end, rounds);
            if (ec != std::errc() || p != end || rounds < 1 || rounds > 1000) {
                fmt::print(
                    stderr,
                    "bench_download: --rounds wants a whole number from 1 to 1000, not \"{}\"\n{}",
                    text, usage);
                return 2;
            }
        } else if (a == "--no-digests") {
            with_digests = false;
        } else if (a == "--only-ours") {
            only_ours = true;
        } else if (a == "--help") {
            fmt::print("{}", usage);
            return 0;
        } else {
            fmt::print(stderr, "bench_download: unknown option \"{}\"\n{}", a, usage);
            return 2;
        }
    }

    std::string tmpl = (fs::temp_directory_path() / "vorn-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs the string's own
    // writable buffer.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        fmt::print(stderr, "cannot create a work directory\n");
        return 1;
    }
    fs::path work = tmpl;
    work_dir = work;

    std::unordered_map<std::string, std::shared_ptr<const std::string>> store;
    std::vector<FileSet> sets;
    sets.push_back(instance_set(store));
    try {
        sets.push_back(asset_set(index, store));
    } catch (const std::exception& e) {
        fmt::print(stderr, "cannot read the asset index {}: {}\n", index.string(), e.what());
        fs::remove_all(work);
        return 1;
    }
    // Both sets must be built by now, since the move hands their bodies to the server.
    MemoryServer server(std::move(store));

    fmt::print("{:<48} {:>9} {:>9} {:>9} {:>9} {:>10}\n", "file set", "MB", "ours s", "curl s",
               "ours/curl", "warm s");
    for (const FileSet& set : sets) {
        std::vector<double> ours, curl, warm;
        for (int r = 0; r < rounds; ++r) {
            // Both directories are emptied each round, so neither client meets files from the
            // round before.
            fs::remove_all(work / "ours");
            fs::remove_all(work / "curl");
            // Alternate who goes first, so neither always meets a cold server.
            if (only_ours) {
                ours.push_back(time_ours(set, server.base(), work / "ours"));
                // Gives median a value to take: the curl column then shows 1.000 and the ratio
                // column repeats our seconds.
                curl.push_back(1.0);
            } else if (r % 2 == 0) {
                ours.push_back(time_ours(set, server.base(), work / "ours"));
                curl.push_back(time_curl(set, server.base(), work / "curl", work / "curl.cfg"));
            } else {
                curl.push_back(time_curl(set, server.base(), work / "curl", work / "curl.cfg"));
                ours.push_back(time_ours(set, server.base(), work / "ours"));
            }
            // Runs after both downloads in either order, on the files this round's time_ours just
            // wrote.
            warm.push_back(time_warm_check(set, work / "ours"));
        }
        double o = median(ours), c = median(curl);
        // MB here means 1,000,000 bytes. The ratio divides the two medians, so 1.2 s against 1.5 s
        // prints 0.80, and below 1 means our downloader was faster.
        fmt::print("{:<48} {:>9.1f} {:>9.3f} {:>9.3f} {:>9.2f} {:>10.3f}\n", set.name,
                   set.bytes() / 1e6, o, c, o / c, median(warm));
    }
    fmt::print(
        "warm: files::get_download_entries over the files in place (all hashed, none to fetch)\n");
    fs::remove_all(work);
    return 0;
}
