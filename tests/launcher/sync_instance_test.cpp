// The whole sync against fake servers on 127.0.0.1: a loader over the real game
// version document, with its URLs and digests pointed at files the fake serves.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "launcher/version/sync.hpp"
#include "shared/adaptive_download/errors.hpp"
#include "shared/files/hashing.hpp"
#include "support/archive_builder.hpp"
#include "support/digests.hpp"
#include "support/fake_server.hpp"
#include "support/file_use.hpp"
#include "support/mirror_downloads.hpp"
#include "support/net_test_support.hpp"
#include "support/recording_bar.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace launcher::version::sync;
using nlohmann::json;
using shared::files::hash_bytes;
using shared::files::HashAlgo;
using test_support::read_file;
using test_support::write_file;

namespace {

constexpr std::string_view SYNC_TARGET = "launcher::version::sync";
const std::string ROOT = "fixture-1.20.1";  // outside the built-in override table
const std::string CHILD = "loader-1.20.1";

using test_support::sha1_of;

class SyncInstance : public test_support::TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        server.http().Get(R"(/maven/net/example/sha500/1/sha500-1\.jar\.sha1)",
                          [this](const httplib::Request&, httplib::Response& res) {
                              res.status = fail_sha ? 500 : 404;
                          });
        files.attach(server);
        server.start();
        base = server.url();
        launcher = home() / "launcher";
        assets = home() / "assets";
        fs::create_directories(launcher);
        fs::create_directories(assets);
        write_versions();
    }

    void serve(const std::string& path, std::string body) { files.put(path, std::move(body)); }

    void write_versions() {
        json root = json::parse(
            read_file(fs::path(VORN_FIXTURES_DIR) / "mojang" / "versions" / "1.20.1.json"));
        root["id"] = ROOT;
        test_support::mirror_downloads(root, base, files);
        json index = {{"objects", json::object()}};
        for (int i = 0; i < 12; ++i) {
            const std::string body = "asset object " + std::to_string(i);
            const std::string h = sha1_of(body);
            index["objects"]["minecraft/sounds/" + std::to_string(i) + ".ogg"] = {
                {"hash", h}, {"size", body.size()}};
            serve("/objects/" + h.substr(0, 2) + "/" + h, body);
            objects.push_back(h);
        }
        index_text = index.dump();
        serve("/index/5.json", index_text);
        root["assetIndex"]["url"] = base + "/index/5.json";
        root["assetIndex"]["sha1"] = sha1_of(index_text);
        write_file(launcher / "versions" / ROOT / (ROOT + ".json"), root.dump());

        // The loader's natives jar, with stray entries beside its native code.
        const fs::path jar = home() / "natives.jar";
        test_support::write_archive(jar, shared::archive::Format::Zip,
                                    {test_support::ArchiveItem::file("libglfw.dylib", "glfw"),
                                     test_support::ArchiveItem::file("../escaped.dylib", "x"),
                                     test_support::ArchiveItem::file("/tmp/abs.dylib", "x"),
                                     test_support::ArchiveItem::symlink("link", "/etc")});
        const std::string jar_bytes = read_file(jar);
        serve("/natives/glfw-natives-osx.jar", jar_bytes);
        serve("/maven/net/fabricmc/fabric-loader/0.15.0/fabric-loader-0.15.0.jar", "loader");
        serve("/maven/net/fabricmc/fabric-loader/0.15.0/fabric-loader-0.15.0.jar.sha1",
              sha1_of("loader") + "\n");
        serve("/maven/net/example/sha500/1/sha500-1.jar", "no digest anywhere");
        json child = {
            {"id", CHILD},
            {"inheritsFrom", ROOT},
            {"mainClass", "net.fabricmc.loader.impl.launch.knot.KnotClient"},
            {"arguments", {{"game", json::array()}, {"jvm", {"-DFabricMcEmu=x"}}}},
            {"libraries",
             {{{"name", "net.fabricmc:fabric-loader:0.15.0"}, {"url", base + "/maven/"}},
              {{"name", "net.example:sha500:1"}, {"url", base + "/maven/"}},
              {{"name", "org.example:glfw:1"},
               {"natives", {{"osx", "natives-osx"}}},
               {"downloads",
                {{"classifiers",
                  {{"natives-osx",
                    {{"url", base + "/natives/glfw-natives-osx.jar"},
                     {"sha1", sha1_of(jar_bytes)}}}}}}}}}},
        };
        write_file(launcher / "versions" / CHILD / (CHILD + ".json"), child.dump());

        serve("/agent/authlib-injector-1.2.5.jar", "agent jar");
        services.agent = AgentJar{base + "/agent/authlib-injector-1.2.5.jar", sha1_of("agent jar")};
        services.assets_base_url = base + "/objects";

        serve("/inc/servers.dat", "servers");
        serve("/inc/options.txt", "options");
        using namespace shared::version::extra_version_metadata;
        ExtraVersionMetadata extra;
        extra.auth_backend = AuthBackend{OfflineAuthBackend{}};
        extra.include = {
            Include{.path = "config",
                    .objects = {Object{.path = "config/options.txt",
                                       .sha1 = sha1_of("options"),
                                       .url = base + "/inc/options.txt"}}},
            Include{.path = "saves",
                    .overwrite = false,
                    .objects = {Object{.path = "saves/servers.dat",
                                       .sha1 = sha1_of("servers"),
                                       .url = base + "/inc/servers.dat"}}},
        };
        ASSERT_TRUE(ExtraVersionMetadata::save(extra, launcher / "versions_extra", "Fabric"));
        info.id = CHILD;
        info.name = "Fabric";
        info.extra_metadata_url = base + "/extra.json";
        info.extra_metadata_sha1 = std::string(40, 'a');
    }

    CompleteVersionMetadata metadata() {
        auto m = CompleteVersionMetadata::read_local(launcher, info);
        EXPECT_TRUE(m) << m.error().debug();
        return *m;
    }

    shared::Status sync(bool force) {
        return sync_instance(launcher, assets, metadata(), force,
                             shared::progress::no_progress_bar<launcher::lang::LangMessage>(),
                             services);
    }

    std::size_t downloads() const {
        std::size_t n = 0;
        for (const auto& path : files.paths())
            if (!path.ends_with(".sha1")) n += server.requests(path);
        return n;
    }

    test_support::BodyTable files;  // outlives the server that answers from it
    test_support::FakeServer server;
    std::atomic<bool> fail_sha{false};
    std::string base;
    fs::path launcher, assets;
    std::vector<std::string> objects;
    std::string index_text;
    SyncServices services;
    shared::version::version_manifest::VersionInfo info;
};

}  // namespace

TEST_F(SyncInstance, ColdRunFetchesEverythingSecondNothingForcedRepairs) {
    const CompleteVersionMetadata m = metadata();
    EXPECT_EQ(m.get_main_class(), "net.fabricmc.loader.impl.launch.knot.KnotClient");
    EXPECT_EQ(m.get_java_version(), "17");
    {
        net_test::LogCapture log{std::string(SYNC_TARGET)};
        auto st = sync(false);
        ASSERT_TRUE(st) << st.error().debug();
        auto infos = log.texts(spdlog::level::info);
        ASSERT_EQ(infos.size(), 2u) << ::testing::PrintToString(infos);
        EXPECT_TRUE(infos[0].starts_with("Got ") && infos[0].ends_with(" check download entries"));
        EXPECT_NE(infos[1], "Got 0 download entries");
    }
    // The vanilla client under the loader's id, the loader library, the agent, the
    // includes, the asset objects and the natives' good entries.
    EXPECT_EQ(read_file(launcher / "versions" / CHILD / (CHILD + ".jar")),
              "file /mirror/v1/objects/0c3ec587af28e5a785c0b4a7b8a30f9a8f78f838/client.jar");
    EXPECT_EQ(read_file(launcher / "libraries/net/fabricmc/fabric-loader/0.15.0/"
                                   "fabric-loader-0.15.0.jar"),
              "loader");
    EXPECT_EQ(read_file(launcher / "libraries" / "authlib-injector.jar"), "agent jar");
    const fs::path game = launcher / "instances" / "Fabric" / "minecraft";
    EXPECT_EQ(read_file(game / "config/options.txt"), "options");
    EXPECT_EQ(read_file(game / "saves/servers.dat"), "servers");
    EXPECT_TRUE(fs::exists(game / "saves/.download_complete"));
    EXPECT_FALSE(fs::exists(game / "config/.download_complete"));
    for (const auto& h : objects)
        EXPECT_EQ(sha1_of(read_file(assets / "objects" / h.substr(0, 2) / h)), h);
    const fs::path natives = launcher / "natives" / ROOT;
    EXPECT_EQ(read_file(natives / "libglfw.dylib"), "glfw");
    EXPECT_FALSE(fs::exists(fs::symlink_status(natives / "link")));
    EXPECT_FALSE(fs::exists(launcher / "natives" / "escaped.dylib"));

    // Nothing to do: no file is fetched; the digest of the loader library (which its
    // metadata does not give) is asked for, and the one without answers 404.
    const std::size_t before = downloads();
    {
        net_test::LogCapture log{std::string(SYNC_TARGET)};
        auto st = sync(false);
        ASSERT_TRUE(st) << st.error().debug();
        EXPECT_EQ(log.count(spdlog::level::info, "Got 0 download entries"), 1u);
        EXPECT_EQ(log.count(spdlog::level::warn,
                            fmt::format("SHA1 hash not found: {:?}",
                                        base + "/maven/net/example/sha500/1/sha500-1.jar.sha1")),
                  1u);
    }
    EXPECT_EQ(downloads(), before);
    EXPECT_EQ(
        server.requests("/maven/net/fabricmc/fabric-loader/0.15.0/fabric-loader-0.15.0.jar.sha1"),
        1u);

    // A damaged asset object stays without force and is repaired with it; the user's
    // edit of the optional include survives the plain run only.
    const fs::path damaged = assets / "objects" / objects[3].substr(0, 2) / objects[3];
    write_file(damaged, "bit rot");
    write_file(game / "saves/servers.dat", "my servers");
    ASSERT_TRUE(sync(false));
    EXPECT_EQ(read_file(damaged), "bit rot");
    EXPECT_EQ(read_file(game / "saves/servers.dat"), "my servers");
    ASSERT_TRUE(sync(true));
    EXPECT_EQ(read_file(damaged), "asset object 3");
    EXPECT_EQ(read_file(game / "saves/servers.dat"), "servers");
    EXPECT_TRUE(fs::exists(game / "saves/.download_complete"));
}

TEST_F(SyncInstance, DigestServerErrorsFailTheSync) {
    ASSERT_TRUE(sync(false));
    fail_sha = true;
    auto st = sync(false);
    ASSERT_FALSE(st);
    const auto* http = shared::http::as_http_error(st.error());
    ASSERT_NE(http, nullptr) << st.error().debug();
    EXPECT_EQ(http->status, 500);
    // Without the agent's digest nothing is fetched unchecked.
    services.agent.sha1.clear();
    services.agent.sha256.clear();
    EXPECT_FALSE(sync(false));
}

TEST_F(SyncInstance, AgentJarIsFetchedAndCheckedBySha256) {
    const fs::path agent = launcher / "libraries" / "authlib-injector.jar";
    services.agent.sha1.clear();
    services.agent.sha256 = hash_bytes("agent jar", HashAlgo::sha256);
    auto st = sync(false);
    ASSERT_TRUE(st) << st.error().debug();
    EXPECT_EQ(read_file(agent), "agent jar");

    // A jar that is not the release is refused and never replaces the good one.
    write_file(agent, "tampered");
    serve("/agent/authlib-injector-1.2.5.jar", "evil jar!");
    auto refused = sync(false);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().get_if<shared::adaptive_download::HashMismatch>(), nullptr)
        << refused.error().debug();
    EXPECT_EQ(read_file(agent), "tampered");
}

// Asset objects are trusted when present (unless forced), but what is downloaded is
// checked against the object's name and the index's size before it is stored.
TEST_F(SyncInstance, DownloadedAssetObjectsAreCheckedUnforced) {
    const std::string h = objects[3];
    const fs::path object = assets / "objects" / h.substr(0, 2) / h;
    const std::string path = "/objects/" + h.substr(0, 2) + "/" + h;
    struct Case {
        std::string body;
        bool size_error;
    } cases[] = {
        {"asset ebject 3", false},  // the right size, one byte changed on the way
        {"asset object", true},     // cut short
        {"asset object 3 and more", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        serve(path, c.body);
        auto st = sync(false);
        ASSERT_FALSE(st);
        if (c.size_error) {
            EXPECT_NE(st.error().get_if<shared::adaptive_download::SizeMismatch>(), nullptr)
                << st.error().debug();
        } else {
            EXPECT_NE(st.error().get_if<shared::adaptive_download::HashMismatch>(), nullptr)
                << st.error().debug();
        }
        EXPECT_FALSE(fs::exists(object));
    }
    serve(path, "asset object 3");
    auto st = sync(false);
    ASSERT_TRUE(st) << st.error().debug();
    EXPECT_EQ(read_file(object), "asset object 3");
}

// The sizes of the version document reach the downloads: a client jar that runs
// past its size is stopped as such, not only refused by its digest at the end.
TEST_F(SyncInstance, MetadataSizesCapTheDownloads) {
    const std::string client =
        "/mirror/v1/objects/0c3ec587af28e5a785c0b4a7b8a30f9a8f78f838/client.jar";
    const std::string body = "file " + client;
    serve(client, body + std::string(1 << 20, 'x'));
    auto st = sync(false);
    ASSERT_FALSE(st);
    const auto* size = st.error().get_if<shared::adaptive_download::SizeMismatch>();
    ASSERT_NE(size, nullptr) << st.error().debug();
    EXPECT_EQ(size->expected, body.size());
    EXPECT_FALSE(fs::exists(launcher / "versions" / CHILD / (CHILD + ".jar")));
    serve(client, body);
    ASSERT_TRUE(sync(false));
}

// A player who keeps `config` elsewhere and links it in: the include is written
// through the link, the player's own files there stay, and every later sync works.
TEST_F(SyncInstance, PlayersLinkedFolderIsWrittenThrough) {
    const fs::path game = launcher / "instances" / "Fabric" / "minecraft";
    const fs::path kept = home() / "kept" / "config";
    fs::create_directories(kept);
    write_file(kept / "mine.txt", "player's");
    fs::create_directories(game);
    fs::create_symlink(kept, game / "config");
    for (bool force : {false, false, true}) {
        auto st = sync(force);
        ASSERT_TRUE(st) << st.error().debug();
        EXPECT_TRUE(fs::is_symlink(game / "config"));
        EXPECT_EQ(read_file(kept / "options.txt"), "options");
        EXPECT_EQ(read_file(kept / "mine.txt"), "player's");
    }
}

namespace {

// A sync's messages by name.
struct SyncMessageName {
    std::string operator()(const launcher::lang::LangMessage& m) const {
        using K = launcher::lang::LangMessage::Kind;
        return m.kind() == K::CheckingFiles      ? "message CheckingFiles"
               : m.kind() == K::DownloadingFiles ? "message DownloadingFiles"
                                                 : "message other";
    }
};
using LangRecordingBar =
    test_support::BasicRecordingBar<launcher::lang::LangMessage, SyncMessageName>;

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// What a sync shows on its bar: "checking" while the present files are hashed (one
// run per digest algorithm), then "downloading" with one step per fetched file, and
// no finish of its own.
TEST_F(SyncInstance, ProgressShowsCheckingThenDownloading) {
    services.agent.sha1.clear();
    services.agent.sha256 = hash_bytes("agent jar", HashAlgo::sha256);
    auto run = [&](bool force) {
        auto bar = std::make_shared<LangRecordingBar>();
        net_test::LogCapture log{std::string(SYNC_TARGET)};
        auto st = sync_instance(launcher, assets, metadata(), force, bar, services);
        EXPECT_TRUE(st) << st.error().debug();
        std::size_t downloads = 0;
        for (const auto& t : log.texts(spdlog::level::info))
            if (t.starts_with("Got ") && t.ends_with(" download entries") &&
                !t.ends_with(" check download entries"))
                downloads = std::stoul(t.substr(4));
        return std::pair{bar->calls(), downloads};
    };
    using V = std::vector<std::string>;
    const V checking{"message CheckingFiles"}, downloading{"message DownloadingFiles"};
    auto steps = [](std::size_t n) {
        V out{fmt::format("length {}", n)};
        for (std::size_t i = 0; i < n; ++i) out.push_back("inc 1");
        return out;
    };

    // Cold: nothing is there to hash; every file is fetched.
    auto [cold, fetched] = run(false);
    ASSERT_GT(fetched, objects.size());
    EXPECT_EQ(cold, checking + downloading + steps(fetched));

    // Warm: the present files with a SHA-1 (client, libraries, the overwriting
    // include; asset objects are trusted), then the agent by its SHA-256; nothing to
    // fetch. Not hashed: the agent, the marked optional include and the library whose
    // digest is nowhere; the natives jar is hashed by the unpack's own check, outside the bar.
    const std::size_t sha1_files = fetched - objects.size() - 4;
    auto [warm, none] = run(false);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(warm, checking + test_support::full_run(sha1_files) + test_support::full_run(1) +
                        downloading + steps(0));

    // Forced: the asset objects and the optional include are hashed too.
    auto [forced, again] = run(true);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(forced, checking + test_support::full_run(sha1_files + objects.size() + 1) +
                          test_support::full_run(1) + downloading + steps(0));
}

namespace {

// Asks the sync to stop at the first file the check has hashed.
class StopAtFirstStep final : public shared::progress::ProgressBar<launcher::lang::LangMessage> {
  public:
    explicit StopAtFirstStep(std::stop_source& stop) : stop_(stop) {}
    void set_message(launcher::lang::LangMessage) override {}
    void set_length(std::uint64_t) override {}
    void inc(std::uint64_t) override { stop_.request_stop(); }
    void finish() override {}
    void set_unit(shared::progress::ProgressUnit) override {}

  private:
    std::stop_source& stop_;
};

}  // namespace

// The jars are checked while the asset index is brought up to date: a failure of either
// ends the sync with its own error, and nothing is fetched for the other.
TEST_F(SyncInstance, ACheckThatFailsOrStopsHalfwayFetchesNothing) {
    ASSERT_TRUE(sync(false));
    const fs::path client = launcher / "versions" / CHILD / (CHILD + ".jar");
    const std::string good_client = read_file(client);
    write_file(client, "damaged");

    // The asset index must be fetched again, and the server's copy is not the one
    // the metadata names.
    fs::remove(assets / "indexes" / "5.json");
    serve("/index/5.json", index_text + " ");
    std::size_t before = downloads();
    shared::Status st = sync(false);
    ASSERT_FALSE(st);
    const auto* mismatch = st.error().get_if<shared::adaptive_download::HashMismatch>();
    ASSERT_NE(mismatch, nullptr) << st.error().debug();
    EXPECT_EQ(mismatch->path, assets / "indexes" / "5.json");
    EXPECT_EQ(downloads(), before + 1);  // the index alone
    EXPECT_EQ(read_file(client), "damaged");

    // A stop while the jars are hashed: the sync ends cancelled, having fetched nothing.
    serve("/index/5.json", index_text);
    ASSERT_TRUE(sync(false));
    write_file(client, "damaged");
    before = downloads();
    std::stop_source stop;
    st = sync_instance(launcher, assets, metadata(), false, std::make_shared<StopAtFirstStep>(stop),
                       services, stop.get_token());
    ASSERT_FALSE(st);
    EXPECT_TRUE(shared::is_cancelled(st.error())) << st.error().debug();
    EXPECT_EQ(downloads(), before);
    EXPECT_EQ(read_file(client), "damaged");

    ASSERT_TRUE(sync(false));
    EXPECT_EQ(read_file(client), good_client);
}

namespace {

// Runs `swap` once the check is over, when the sync turns to downloading.
class SwapWhenDownloading final
    : public shared::progress::ProgressBar<launcher::lang::LangMessage> {
  public:
    explicit SwapWhenDownloading(std::function<void()> swap) : swap_(std::move(swap)) {}
    void set_message(launcher::lang::LangMessage m) override {
        if (m.kind() == launcher::lang::LangMessage::Kind::DownloadingFiles) swap_();
    }
    void set_length(std::uint64_t) override {}
    void inc(std::uint64_t) override {}
    void finish() override {}
    void set_unit(shared::progress::ProgressUnit) override {}

  private:
    std::function<void()> swap_;
};

fs::path natives_jar(const fs::path& launcher) {
    for (const auto& e : fs::recursive_directory_iterator(launcher / "libraries"))
        if (e.path().filename().string().ends_with("natives-osx.jar")) return e.path();
    return {};
}

}  // namespace

// A native jar in place is opened once and hashed once per sync: the check hashes it
// through the descriptor that the unpack then reads, and the unpack trusts that digest
// while the file is unchanged.
TEST_F(SyncInstance, ANativesJarInPlaceIsReadAndHashedOnce) {
    ASSERT_TRUE(sync(false));
    const fs::path jar = natives_jar(launcher);
    ASSERT_FALSE(jar.empty());
    const fs::path natives = launcher / "natives" / ROOT;
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "unforced");
        fs::remove_all(natives);
        test_support::FileUse use(jar);
        ASSERT_TRUE(sync(force));
        EXPECT_EQ(use.opens(), 1) << "each natives jar is read once";
        EXPECT_EQ(use.passes(), 1) << "each natives jar is hashed once";
        EXPECT_EQ(read_file(natives / "libglfw.dylib"), "glfw");
    }
}

// A natives jar changed between its check and its unpacking is never unpacked
// unchecked: one renamed over its path is not what the unpack reads, and one written
// in place is hashed again and refused.
TEST_F(SyncInstance, ANativesJarChangedAfterItsCheckIsNotUnpacked) {
    ASSERT_TRUE(sync(false));
    const fs::path jar = natives_jar(launcher);
    ASSERT_FALSE(jar.empty());
    const fs::path natives = launcher / "natives" / ROOT;
    const fs::path other = home() / "other.jar";
    test_support::write_archive(other, shared::archive::Format::Zip,
                                {test_support::ArchiveItem::file("libother.dylib", "other")});
    const std::string other_bytes = read_file(other);

    // Renamed over: the checked file is what lands.
    fs::remove_all(natives);
    auto swap = std::make_shared<SwapWhenDownloading>([&] {
        fs::copy_file(other, jar.string() + ".new");
        fs::rename(jar.string() + ".new", jar);
    });
    shared::Status st = sync_instance(launcher, assets, metadata(), false, swap, services);
    ASSERT_TRUE(st) << st.error().debug();
    EXPECT_EQ(read_file(natives / "libglfw.dylib"), "glfw");
    EXPECT_FALSE(fs::exists(natives / "libother.dylib"));

    // Written in place: refused before anything of it lands.
    ASSERT_TRUE(sync(false));  // fetches the good jar again
    fs::remove_all(natives);
    auto overwrite = std::make_shared<SwapWhenDownloading>([&] {
        std::ofstream out(jar, std::ios::binary | std::ios::trunc);  // the same inode
        out << other_bytes;
    });
    st = sync_instance(launcher, assets, metadata(), false, overwrite, services);
    ASSERT_FALSE(st);
    const auto* mismatch = st.error().get_if<shared::adaptive_download::HashMismatch>();
    ASSERT_NE(mismatch, nullptr) << st.error().debug();
    EXPECT_EQ(mismatch->path, jar);
    EXPECT_FALSE(fs::exists(natives / "libother.dylib"));

    // The next sync finds the jar wrong, fetches it again and unpacks that.
    ASSERT_TRUE(sync(false));
    EXPECT_EQ(read_file(natives / "libglfw.dylib"), "glfw");
    EXPECT_FALSE(fs::exists(natives / "libother.dylib"));
}
