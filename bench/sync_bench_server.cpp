// The file set of the sync benchmark, served from memory on 127.0.0.1: a version
// manifest with one 1.20.1-shaped entry whose id is outside the built-in override
// table, its client jar and libraries (the real document's sizes, plus the natives
// libraries of the 1.12.2 document, whose jars hold a few native files), the sign-in
// agent jar, and an asset index of 3,600 objects whose sizes follow the mix of the
// real 1.7.10 index of the fixtures. Beside it a second entry of the same jars whose
// asset index holds 4,000 small objects of 1 to 32 KiB, where the cost per file rules,
// and a third entry of a few tiny jars and 300 tiny asset objects (the size of the
// demo's "Plain"). Contents are random and do not compress.
//
// `--workers N --keepalive S` make it a server of N workers, one per connection, that
// keeps an idle connection S seconds: a connection beyond N is accepted and answered
// only when a served one has been idle that long, as thread-per-connection servers do.
// `--close` makes it close each connection after its response instead. `--short N MS`
// lets only N of the workers take connections for the first MS milliseconds after the
// first request that follows a GET /_reset: a server short of workers that then has more.
//
// Prints "ready" and the values a sync needs as `key value` lines on standard output,
// then serves until standard input closes. GET /_requested lists the paths fetched
// since the last GET /_reset, one per line (the file list of the curl floor).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "shared/files/hashing.hpp"

namespace {

using nlohmann::json;
using Store = std::unordered_map<std::string, std::shared_ptr<const std::string>>;

constexpr std::size_t ASSET_OBJECTS = 3600;
constexpr std::size_t SMALL_OBJECTS = 4000;
const std::string VERSION_ID = "bench-1.20.1";  // not in the override table
const std::string SMALL_ID = "bench-small";
const std::string PLAIN_ID = "bench-plain";
constexpr std::size_t PLAIN_OBJECTS = 300;

std::string make_content(std::size_t size, std::uint64_t seed) {
    std::string s(size, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(s.data() + i, &x, std::min<std::size_t>(8, size - i));
    }
    return s;
}

std::string sha1(const std::string& s) {
    return shared::files::hash_bytes(s, shared::files::HashAlgo::sha1);
}

// A ZIP of a few native files, about `size` bytes in all.
std::string native_jar(std::size_t size, std::uint64_t seed) {
    std::vector<char> buffer(size + (1 << 16));
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_zip_set_compression_store(a);
    if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    const std::size_t parts = 4;
    for (std::size_t i = 0; i < parts; ++i) {
        const std::string body = make_content(size / parts, seed * 31 + i);
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, fmt::format("liblib{}-{}.dylib", seed, i).c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
        archive_write_header(a, e);
        archive_write_data(a, body.data(), body.size());
        archive_entry_free(e);
    }
    if (archive_write_close(a) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

json read_json(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    return json::parse(in);
}

class Files {
  public:
    Files(std::string base) : base_(std::move(base)) {}
    // Stores `body` at `path` and gives its URL.
    std::string put(const std::string& path, std::string body) {
        store_[path] = std::make_shared<const std::string>(std::move(body));
        return base_ + path;
    }
    const std::string& get(const std::string& path) const { return *store_.at(path); }
    Store& store() { return store_; }
    const std::string& base() const { return base_; }

  private:
    std::string base_;
    Store store_;
};

// Points one download of the real document at our copy, of the size it names.
void rewrite_download(json& d, const std::string& path, Files& files, std::uint64_t& seed) {
    const std::size_t size = d.value("size", std::size_t{100000});
    std::string body = path.ends_with(".jar") && path.find("natives") != std::string::npos
                           ? native_jar(size, seed++)
                           : make_content(size, seed++);
    d["sha1"] = sha1(body);
    d["size"] = body.size();
    d["url"] = files.put(path, std::move(body));
}

// An asset index of the given object sizes, stored with its objects; gives the
// version document's "assetIndex" record.
json asset_index(const std::string& id, const std::vector<std::size_t>& sizes, Files& files,
                 std::uint64_t& seed) {
    json index = {{"objects", json::object()}};
    std::size_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string body = make_content(sizes[i], seed++);
        const std::string h = sha1(body);
        total += body.size();
        index["objects"][fmt::format("minecraft/sounds/{}/{}.ogg", id, i)] = {
            {"hash", h}, {"size", body.size()}};
        files.put("/objects/" + h.substr(0, 2) + "/" + h, std::move(body));
    }
    const std::string index_text = index.dump();
    return {{"id", id},
            {"sha1", sha1(index_text)},
            {"size", index_text.size()},
            {"totalSize", total},
            {"url", files.put("/indexes/" + id + ".json", index_text)}};
}

void build(const std::string& fixtures, Files& files, std::ostream& out) {
    std::uint64_t seed = 1;
    json version = read_json(fixtures + "/mojang/versions/1.20.1.json");
    version["id"] = VERSION_ID;
    rewrite_download(version["downloads"]["client"], "/client/" + VERSION_ID + ".jar", files, seed);

    // Natives in the older form (a classifier per platform), from the 1.12.2 document.
    json old = read_json(fixtures + "/mojang/versions/1.12.2.json");
    for (const json& lib : old["libraries"])
        if (lib.contains("natives")) version["libraries"].push_back(lib);
    for (json& lib : version["libraries"]) {
        if (!lib.contains("downloads")) continue;
        json& downloads = lib["downloads"];
        if (downloads.contains("artifact"))
            rewrite_download(downloads["artifact"],
                             "/libraries/" + downloads["artifact"]["path"].get<std::string>(),
                             files, seed);
        if (downloads.contains("classifiers"))
            for (auto& [name, d] : downloads["classifiers"].items())
                rewrite_download(d, "/libraries/" + d["path"].get<std::string>(), files, seed);
    }
    // The small set shares the jars, with a client jar of its own.
    json small = version;
    small["id"] = SMALL_ID;
    rewrite_download(small["downloads"]["client"], "/client/" + SMALL_ID + ".jar", files, seed);

    // The asset objects: the 1.7.10 index's sizes, drawn at random with a fixed seed.
    json real = read_json(fixtures + "/mojang/assets/indexes/1.7.10.json");
    std::vector<std::size_t> real_sizes;
    for (const auto& [name, o] : real["objects"].items()) real_sizes.push_back(o["size"]);
    std::mt19937_64 rng(1201);
    std::uniform_int_distribution<std::size_t> pick(0, real_sizes.size() - 1);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < ASSET_OBJECTS; ++i) sizes.push_back(real_sizes[pick(rng)]);
    version["assetIndex"] = asset_index("5", sizes, files, seed);
    std::uniform_int_distribution<std::size_t> small_size(1024, 32 * 1024);
    sizes.clear();
    for (std::size_t i = 0; i < SMALL_OBJECTS; ++i) sizes.push_back(small_size(rng));
    small["assetIndex"] = asset_index("small", sizes, files, seed);

    // Tiny files only: a client jar, two libraries and the objects.
    json plain = version;
    plain["id"] = PLAIN_ID;
    plain.erase("logging");
    plain["libraries"] = json::array();
    for (int i = 0; i < 2; ++i) {
        const std::string path = fmt::format("org/example/plain/{}/plain-{}.jar", i, i);
        json d = {{"size", 2000 + i}};
        rewrite_download(d, "/libraries/" + path, files, seed);
        d["path"] = path;
        plain["libraries"].push_back(
            {{"name", fmt::format("org.example:plain:{}", i)}, {"downloads", {{"artifact", d}}}});
    }
    json client = {{"size", 3000}};
    rewrite_download(client, "/client/" + PLAIN_ID + ".jar", files, seed);
    plain["downloads"] = {{"client", client}};
    std::uniform_int_distribution<std::size_t> tiny_size(16, 64);
    sizes.clear();
    for (std::size_t i = 0; i < PLAIN_OBJECTS; ++i) sizes.push_back(tiny_size(rng));
    plain["assetIndex"] = asset_index("plain", sizes, files, seed);

    json entries = json::array();
    for (const json* v : {&version, &small, &plain}) {
        const std::string id = (*v)["id"];
        const std::string text = v->dump(2);
        entries.push_back({{"id", id},
                           {"type", "release"},
                           {"url", files.put("/versions/" + id + ".json", text)},
                           {"sha1", sha1(text)}});
    }
    json manifest = {{"latest", {{"release", VERSION_ID}, {"snapshot", VERSION_ID}}},
                     {"versions", entries}};
    const std::string agent = make_content(320000, seed++);
    const std::string agent_sha1 = sha1(agent);
    const std::string agent_url = files.put("/agent/authlib-injector.jar", agent);
    const std::string manifest_url = files.put("/manifest.json", manifest.dump());

    out << "manifest-url " << manifest_url << "\n"
        << "version " << VERSION_ID << "\n"
        << "small-version " << SMALL_ID << "\n"
        << "plain-version " << PLAIN_ID << "\n"
        << "assets-base " << files.base() << "/objects\n"
        << "agent-url " << agent_url << "\n"
        << "agent-sha1 " << agent_sha1 << "\n";
}

// Workers that take connections one at a time, of which only `short_of` do so for a
// while after each reset (until `start_short` is called, all of them).
class Workers final : public httplib::TaskQueue {
  public:
    Workers(std::size_t n, std::size_t short_of, std::chrono::milliseconds short_for)
        : short_of_(short_of), short_for_(short_for) {
        for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { work(i); });
    }
    ~Workers() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(fn));
        }
        cv_.notify_all();
    }
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    // The next request starts the short period.
    void reset() {
        std::lock_guard lock(mutex_);
        armed_ = short_of_ > 0;
        short_until_.reset();
    }
    // A request arrived: the first after a reset starts the short period.
    void request() {
        std::lock_guard lock(mutex_);
        if (!armed_) return;
        armed_ = false;
        short_until_ = std::chrono::steady_clock::now() + short_for_;
    }

  private:
    bool allowed(std::size_t i) {
        if (!short_until_ || i < short_of_) return true;
        if (std::chrono::steady_clock::now() >= *short_until_) {
            short_until_.reset();
            return true;
        }
        return false;
    }
    void work(std::size_t i) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopping_ && jobs_.empty()) return;
            if (jobs_.empty() || !allowed(i)) {
                if (short_until_ && i >= short_of_)
                    cv_.wait_until(lock, *short_until_);
                else
                    cv_.wait(lock);
                continue;
            }
            std::function<void()> fn = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    std::size_t short_of_;
    std::chrono::milliseconds short_for_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    bool armed_ = false;
    std::optional<std::chrono::steady_clock::time_point> short_until_;
    std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string fixtures = VORN_FIXTURES_DIR;
    // One worker per open connection: curl and the downloader both keep up to 50.
    int workers = 96;
    int keep_alive = 5;
    int short_of = 0;
    int short_ms = 0;
    bool close_each = false;
    const char* usage =
        "usage: sync_bench_server [--fixtures DIR] [--workers N] [--keepalive S] [--close]"
        " [--short N MS]\n";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](int& out, int most) {
            const int n = std::atoi(argv[++i]);
            if (n < 1 || n > most) {
                std::fprintf(stderr, "sync_bench_server: %s wants 1 to %d\n", arg.c_str(), most);
                return false;
            }
            out = n;
            return true;
        };
        if (arg == "--fixtures" && i + 1 < argc) {
            fixtures = argv[++i];
        } else if ((arg == "--workers" || arg == "--keepalive") && i + 1 < argc) {
            if (!number(arg == "--workers" ? workers : keep_alive, 1000)) return 2;
        } else if (arg == "--close") {
            close_each = true;
        } else if (arg == "--short" && i + 2 < argc) {
            if (!number(short_of, 1000) || !number(short_ms, 600000)) return 2;
        } else {
            std::fprintf(stderr, "%s", usage);
            return 2;
        }
    }
    if (short_of >= workers) {
        std::fprintf(stderr, "sync_bench_server: --short wants fewer workers than --workers\n");
        return 2;
    }
    httplib::Server server;
    Workers* pool = nullptr;
    server.new_task_queue = [&] {
        pool = new Workers(static_cast<std::size_t>(workers), static_cast<std::size_t>(short_of),
                           std::chrono::milliseconds(short_ms));
        return pool;
    };
    server.set_keep_alive_max_count(close_each ? 1 : 1000000);
    server.set_keep_alive_timeout(keep_alive);
    server.set_tcp_nodelay(true);
    // The library listens with a queue of 5: a burst of connections beyond it, from
    // whichever client, has its handshakes dropped and sent again a second later. Real
    // servers queue hundreds (nginx and Apache 511), so the queue is made as long.
    std::optional<socket_t> listening;
    server.set_socket_options([&listening](socket_t sock) {
        httplib::default_socket_options(sock);
        if (!listening) listening = sock;
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "sync_bench_server: cannot bind\n");
        return 1;
    }
    if (!listening || ::listen(*listening, 511) != 0) {
        std::fprintf(stderr, "sync_bench_server: cannot lengthen the listen queue: %s\n",
                     std::strerror(listening ? errno : EBADF));
        return 1;
    }
    Files files(fmt::format("http://127.0.0.1:{}", port));
    std::string info;
    try {
        std::ostringstream out;
        build(fixtures, files, out);
        info = out.str();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sync_bench_server: %s\n", e.what());
        return 1;
    }

    std::mutex mutex;
    std::set<std::string> requested;
    const Store& store = files.store();
    server.Get("/_reset", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        requested.clear();
        pool->reset();
        res.set_content("", "text/plain");
    });
    server.Get("/_requested", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        std::string list;
        for (const auto& p : requested) list += p + "\n";
        res.set_content(list, "text/plain");
    });
    server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        pool->request();
        auto it = store.find(req.path);
        if (it == store.end()) {
            res.status = 404;
            return;
        }
        {
            std::lock_guard lock(mutex);
            requested.insert(req.path);
        }
        std::shared_ptr<const std::string> body = it->second;
        res.set_content_provider(
            body->size(), "application/octet-stream",
            [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                return sink.write(body->data() + offset, std::min<std::size_t>(length, 1 << 20));
            });
    });
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::cout << info << "ready" << std::endl;

    // Serves until the script closes our standard input.
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    listener.join();
    return 0;
}
