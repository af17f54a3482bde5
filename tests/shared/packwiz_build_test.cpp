// packwiz packs built into instances against a fake pack host, game manifest and
// Fabric meta service, into a temporary launcher directory.
#include <gtest/gtest.h>

#include "shared/base/json.hpp"
#include "shared/base/names.hpp"
#include "shared/files/hashing.hpp"
#include "shared/loader_generator/fabric.hpp"
#include "shared/loader_generator/forge.hpp"
#include "shared/loader_generator/vanilla.hpp"
#include "shared/packwiz/build.hpp"
#include "shared/packwiz/fetch.hpp"
#include "shared/version/extra_version_metadata.hpp"
#include "support/fake_forge_installer.hpp"
#include "support/fake_server.hpp"
#include "support/fixtures.hpp"
#include "support/net_test_support.hpp"
#include "support/required_tools.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using namespace shared::packwiz;
namespace evm = shared::version::extra_version_metadata;
using test_support::FakeServer;
using test_support::read_file;

namespace {

using test_support::fixture_text;

// SHA-256 is the default because Pack declares that format for its index and its entries. SHA-1 is
// passed for the game manifest, the extra metadata file and one deliberate mismatch.
std::string digest(std::string_view bytes, files::HashAlgo algo = files::HashAlgo::sha256) {
    return files::hash_bytes(bytes, algo);
}

// A TOML basic string holding `s`.
std::string toml_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        // TOML does not allow a raw NUL in a string, so it is written as a Unicode escape. The
        // parser then yields the NUL again and the path check gets to see it; the continue keeps
        // the raw byte out.
        if (c == '\0') {
            out += "\\u0000";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The 128 hex digits have the length of a SHA-512 digest, and no hash-format is written, so tests
// rely on that default. `extra` comes last and thus falls inside the [download] table: passing a
// hash-format line there sets the format of the download.
std::string metafile(const std::string& filename, const std::string& extra = "",
                     const std::string& side = "client") {
    return "name = \"M\"\nfilename = " + toml_string(filename) + "\nside = \"" + side +
           "\"\n\n[download]\nurl = " + toml_string("https://cdn.example/" + filename) +
           "\nhash = \"" + std::string(128, 'a') + "\"\n" + extra;
}

// A pack served at /<dir>/pack.toml: its index is written from the entries, and
// pack.toml names the index with its real digest.
struct Pack {
    // Both the route registered by serve() and the URL made by pack_url() use this, so a test that
    // resets a served Pack has to restore the same value.
    std::string dir = "pack";
    std::map<std::string, std::string> versions{{"minecraft", "1.20.1"}};
    // (path, body, metafile)
    std::vector<std::tuple<std::string, std::string, bool>> files;
    // When set, it stands in pack.toml in place of the real index digest, while index.toml is
    // still served unchanged.
    std::optional<std::string> index_hash_override;
    // An entry's own hash-format line, by path.
    std::map<std::string, std::string> entry_formats;
    // What the host sends in place of a file's indexed body, by path.
    std::map<std::string, std::string> served_instead;

    // Each entry's hash is the SHA-256 of its body, even where entry_formats names another format.
    // That combination is how a test gets a digest that cannot match under the declared format.
    std::string index() const {
        std::string out = "hash-format = \"sha256\"\n";
        for (const auto& [path, body, meta] : files) {
            out +=
                "\n[[files]]\nfile = " + toml_string(path) + "\nhash = \"" + digest(body) + "\"\n";
            if (meta) out += "metafile = true\n";
            if (auto f = entry_formats.find(path); f != entry_formats.end())
                out += "hash-format = \"" + f->second + "\"\n";
        }
        return out;
    }
    // The index digest is worked out again on each call, so changing `files` changes index.toml
    // and the hash in pack.toml together, and the two agree unless the override is set.
    std::string pack_toml() const {
        std::string out =
            "name = \"Test Pack\"\n\n[index]\nfile = \"index.toml\"\n"
            "hash-format = \"sha256\"\nhash = \"" +
            index_hash_override.value_or(digest(index())) + "\"\n\n[versions]\n";
        for (const auto& [k, v] : versions) out += k + " = \"" + v + "\"\n";
        return out;
    }
    // Registers every document; the handlers read the pack when asked, so a test
    // may change it between builds.
    void serve(FakeServer& server) const {
        // The handler keeps a pointer to this Pack, not a copy. The object must stay at its
        // address while requests can arrive, so tests that change packs assign into the served
        // one.
        server.http().Get("/" + dir + R"(/(.*))",
                          [this](const httplib::Request& req, httplib::Response& res) {
                              // What follows "/<dir>/" is the file's path within the pack,
                              // compared below with the paths as the index lists them.
                              const std::string rel = req.matches[1];
                              if (rel == "pack.toml")
                                  return res.set_content(pack_toml(), "text/x-toml");
                              if (rel == "index.toml")
                                  return res.set_content(index(), "text/x-toml");
                              // Looked up before the indexed files. The index keeps the digest of
                              // the original body while the host sends another, as when an answer
                              // was altered on its way.
                              if (auto i = served_instead.find(rel); i != served_instead.end())
                                  return res.set_content(i->second, "text/x-toml");
                              for (const auto& [path, body, meta] : files) {
                                  // With a path listed twice, the first entry's body is served.
                                  if (path == rel) return res.set_content(body, "text/x-toml");
                              }
                              res.status = 404;
                          });
    }
};

// Gives each test an empty launcher directory and a server that knows one game version. A test
// adds its own routes, calls server.start() and then builds; the hosts direct the builder to this
// server in place of the public services.
class PackwizBuild : public ::testing::Test {
  protected:
    // The manifest lists 1.20.1 with the URL and true SHA-1 of the served document, so the game
    // metadata download passes its check. The server is not started here, because tests still have
    // routes to register.
    void SetUp() override {
        vanilla_doc = fixture_text("mojang/versions/1.20.1.json");
        server.serve("/v1/1.20.1.json", vanilla_doc, "application/json");
        server.serve("/mc/game/version_manifest_v2.json",
                     R"({"latest": {}, "versions": [{"id": "1.20.1", "type": "release", "url": ")" +
                         server.url("/v1/1.20.1.json") + R"(", "sha1": ")" +
                         digest(vanilla_doc, files::HashAlgo::sha1) + R"("}]})",
                     "application/json");
        hosts.game_manifest_url = server.url("/mc/game/version_manifest_v2.json");
        // The base is the server's root, so a test registers Fabric routes by their full path,
        // starting with /v2.
        hosts.fabric_meta_base = server.url("");
    }
    std::string pack_url(const std::string& dir = "pack") const {
        return server.url("/" + dir + "/pack.toml");
    }
    // Passes neither a sign-in backend nor a heap size; the test that needs them calls
    // generate_packwiz_instance itself. `others` holds the names of the instances that already
    // exist.
    Result<build::PackwizInstance> build(const Pack& pack, const std::string& name = "Pack",
                                         const std::vector<std::string>& others = {}) {
        return build::generate_packwiz_instance(base.path(), pack_url(pack.dir), name, others,
                                                std::nullopt, std::nullopt, hosts);
    }
    evm::ExtraVersionMetadata saved_extra(const std::string& name) const {
        auto r = json::from_str<evm::ExtraVersionMetadata>(
            read_file(base.path() / "versions_extra" / (name + ".json")));
        // The ASSERT macros need a function that returns void, so a parse failure is recorded with
        // EXPECT and an empty value is returned; the caller's own checks then fail as well.
        EXPECT_TRUE(r) << r.error().debug();
        return r ? *r : evm::ExtraVersionMetadata{};
    }
    // Nothing at all below the launcher directory.
    bool nothing_written() const { return fs::is_empty(base.path()); }

    test_support::TempDir base;
    FakeServer server;
    build::Hosts hosts;
    // Kept beyond SetUp so that a test can compare the saved version file with it byte for byte.
    std::string vanilla_doc;
};

// Keeps the order of the objects, so comparing the result also checks how they are sorted.
std::vector<std::string> paths_of(const std::vector<evm::Object>& objects) {
    std::vector<std::string> out;
    for (const auto& o : objects) out.push_back(o.path);
    return out;
}

}  // namespace

TEST_F(PackwizBuild, PackBuildsAndRebuildsOnlyWhenItsIndexHashChanges) {
    Pack pack;
    // One plain file, one client mod and one server-only mod. Both metafiles have to be fetched to
    // learn their side, and the server-only one is then dropped: hence "2 packwiz metafiles" and,
    // with the plain file, "2 client files" in the log below.
    pack.files = {{"config/options.txt", "gui=2", false},
                  {"mods/sodium.pw.toml", metafile("sodium.jar"), true},
                  {"mods/server-only.pw.toml", metafile("tps.jar", "", "server"), true}};
    pack.serve(server);
    server.start();
    // Created before the build so that its records are captured from the first one on.
    net_test::LogCapture logs("shared::packwiz::build");

    auto built = build(pack);
    ASSERT_TRUE(built) << built.error().debug();
    EXPECT_EQ(built->index_hash, digest(pack.index()));
    const auto& info = built->version_info;
    EXPECT_EQ(info.id, "1.20.1");
    EXPECT_EQ(info.name, "Pack");
    EXPECT_EQ(info.url, "empty-url/versions/1.20.1/1.20.1.json");
    EXPECT_TRUE(info.inherits_from.empty());
    EXPECT_EQ(info.extra_metadata_url, "empty-url/versions_extra/Pack.json");
    // The digest is that of the file as it lies on disk, so it can later tell whether the saved
    // metadata is still the same.
    EXPECT_EQ(
        info.extra_metadata_sha1,
        digest(read_file(base.path() / "versions_extra" / "Pack.json"), files::HashAlgo::sha1));
    EXPECT_FALSE(info.packwiz_url || info.packwiz_auth_backend || info.packwiz_recommended_xmx);
    EXPECT_EQ(logs.texts(spdlog::level::info),
              (std::vector<std::string>{"Fetching packwiz pack from " + pack_url(),
                                        "Fetching 2 packwiz metafiles",
                                        "Resolved 2 client files from pack"}));

    const auto extra = saved_extra("Pack");
    ASSERT_EQ(extra.include.size(), 2u);
    // Extra files in mods are to be deleted, so a mod dropped from the pack goes away. The field
    // named sha1 holds a SHA-512 digest here; `algo` says how to read it.
    EXPECT_EQ(extra.include[0],
              (evm::Include{.path = "mods",
                            .overwrite = true,
                            .delete_extra = true,
                            .recursive = true,
                            .objects = {evm::Object{.path = "mods/sodium.jar",
                                                    .sha1 = std::string(128, 'a'),
                                                    .algo = files::HashAlgo::sha512,
                                                    .url = "https://cdn.example/sodium.jar"}}}));
    // The include for the rest of the instance has delete_extra off, since it covers the whole
    // directory, where files outside the pack may lie. Its object takes the digest from the index
    // and its URL from the pack host.
    EXPECT_EQ(
        extra.include[1],
        (evm::Include{.path = ".",
                      .overwrite = true,
                      .delete_extra = false,
                      .recursive = true,
                      .objects = {evm::Object{.path = "config/options.txt",
                                              .sha1 = digest("gui=2"),
                                              .algo = files::HashAlgo::sha256,
                                              .url = server.url("/pack/config/options.txt")}}}));
    EXPECT_FALSE(extra.auth_backend || extra.recommended_xmx || extra.resources_url_base);
    // The build describes the pack's files; the sync installs them.
    EXPECT_EQ(server.requests("/pack/config/options.txt"), 0u);
    EXPECT_FALSE(fs::exists(base.path() / "instances"));

    // Unchanged pack: its index hash is the stored one, read from pack.toml alone.
    const std::size_t index_reads = server.requests("/pack/index.toml");
    auto same = build::fetch_index_hash(pack_url());
    ASSERT_TRUE(same) << same.error().debug();
    EXPECT_EQ(*same, built->index_hash);
    EXPECT_EQ(server.requests("/pack/index.toml"), index_reads);

    // A new file changes the index and so its hash; the rebuild lists the file.
    pack.files.emplace_back("resourcepacks/extra.zip", "zip", false);
    // The handlers read the same Pack object, so the added file already shows in the served
    // pack.toml without another call to serve().
    auto changed = build::fetch_index_hash(pack_url());
    ASSERT_TRUE(changed) << changed.error().debug();
    EXPECT_NE(*changed, built->index_hash);
    auto rebuilt = build(pack);
    ASSERT_TRUE(rebuilt) << rebuilt.error().debug();
    EXPECT_EQ(rebuilt->index_hash, *changed);
    // The new file lies outside mods, so it joins the second include, after config/options.txt in
    // path order.
    EXPECT_EQ(paths_of(saved_extra("Pack").include[1].objects),
              (std::vector<std::string>{"config/options.txt", "resourcepacks/extra.zip"}));
    // The stored hash compares byte for byte: no case folding.
    EXPECT_NE(*changed, [&] {
        // The digest's hex letters are lower case; raising them gives a string that means the same
        // number but must not compare equal.
        std::string upper = *changed;
        for (char& c : upper) c = static_cast<char>(std::toupper(c));
        return upper;
    }());
}

// A file name with a space, '#', '?' or '%' is fetched as that name, not cut at a
// fragment or query.
TEST_F(PackwizBuild, FileNamesWithUrlCharactersAreFetchedAsThemselves) {
    Pack pack;
    // One name of each kind, because they take different routes: the metafile is requested during
    // the build, while the plain file's URL is merely stored.
    pack.files = {{"config/my options #2?.txt", "gui=2", false},
                  {"mods/50% faster #1?.pw.toml", metafile("fast.jar"), true}};
    pack.serve(server);
    server.start();
    auto built = build(pack);
    ASSERT_TRUE(built) << built.error().debug();
    // The server counts requests under the decoded path, so a count of 1 shows that the whole name
    // arrived, with nothing lost after '#' or '?'.
    EXPECT_EQ(server.requests("/pack/mods/50% faster #1?.pw.toml"), 1u);
    const auto extra = saved_extra("Pack");
    ASSERT_EQ(extra.include.size(), 2u);
    EXPECT_EQ(paths_of(extra.include[0].objects), std::vector<std::string>{"mods/fast.jar"});
    ASSERT_EQ(extra.include[1].objects.size(), 1u);
    EXPECT_EQ(extra.include[1].objects[0].path, "config/my options #2?.txt");
    // The space, '#' and '?' become %20, %23 and %3F, while the slashes between directories stay.
    // The object's path above keeps the plain name, since that one is used on disk.
    EXPECT_EQ(extra.include[1].objects[0].url,
              server.url("/pack/config/my%20options%20%232%3F.txt"));
}

TEST_F(PackwizBuild, SignInBackendAndHeapSizeGoToTheExtraMetadata) {
    Pack pack;
    pack.serve(server);
    server.start();
    const evm::AuthBackend telegram{evm::TelegramAuthBackend{"https://tg.example"}};
    // Called directly because the fixture's build() passes no backend and no heap size.
    auto built = build::generate_packwiz_instance(base.path(), pack_url(), "P", {}, telegram,
                                                  std::string("6G"), hosts);
    ASSERT_TRUE(built) << built.error().debug();
    const auto extra = saved_extra("P");
    EXPECT_EQ(extra.auth_backend, telegram);
    EXPECT_EQ(extra.recommended_xmx, "6G");
    ASSERT_EQ(extra.include.size(), 2u);
    // A pack without files still gets both includes, each with an empty list.
    EXPECT_TRUE(extra.include[0].objects.empty() && extra.include[1].objects.empty());
    // The backend goes to the extra metadata file alone; the version entry that the build returns
    // leaves its own field unset.
    EXPECT_FALSE(built->version_info.packwiz_auth_backend);
}

TEST_F(PackwizBuild, FabricPackAsPackwizWritesItGetsTheFabricProfile) {
    // The route contains the game version and then the loader version, the two values that
    // pack.toml supplies; other versions would get no profile.
    server.serve("/v2/versions/loader/1.20.1/0.16.10/profile/json",
                 fixture_text("loaders/fabric_profile_1.20.1_0.16.10.json"), "application/json");
    Pack pack;
    // Uses the key "fabric"; the loader tests below also cover "fabric-loader".
    pack.versions["fabric"] = "0.16.10";
    pack.serve(server);
    server.start();
    auto built = build(pack, "Fabric Pack");
    ASSERT_TRUE(built) << built.error().debug();
    // The id comes from the Fabric profile, not from the instance name "Fabric Pack", which goes
    // to the name field instead.
    EXPECT_EQ(built->version_info.id, "fabric-loader-0.16.10-1.20.1");
    // The profile builds on the plain game version, so that one is listed as its parent.
    ASSERT_EQ(built->version_info.inherits_from.size(), 1u);
    EXPECT_EQ(built->version_info.inherits_from[0].id, "1.20.1");
    EXPECT_TRUE(fs::exists(base.path() / "versions" / "fabric-loader-0.16.10-1.20.1" /
                           "fabric-loader-0.16.10-1.20.1.json"));
}

TEST_F(PackwizBuild, TheExamplePackIsVerifiedAndRefusedForItsCurseForgeOnlyMod) {
    const fs::path dir = fs::path(VORN_FIXTURES_DIR) / "packwiz" / "example-pack";
    // These four documents are all that the build may ask for; a request for another file of the
    // pack would be answered with a 404 and change the error.
    for (const char* rel : {"pack.toml", "index.toml", "mods/borderless-mining.pw.toml",
                            "mods/screenshot-to-clipboard-fabric.pw.toml"}) {
        server.serve(std::string("/example/") + rel, read_file(dir / rel), "text/x-toml");
    }
    server.start();
    // Its real digests pass the index check; the metafile without a direct URL stops it.
    auto built = build::generate_packwiz_instance(base.path(), server.url("/example/pack.toml"),
                                                  "Example", {}, std::nullopt, std::nullopt, hosts);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(),
              "CurseForge metadata-only mod is not supported (no direct download URL): "
              "mods/screenshot-to-clipboard-fabric.pw.toml");
    // The mod with a direct URL was fetched, so the build did get past the index and into the
    // metafiles before it stopped.
    EXPECT_EQ(server.requests("/example/mods/borderless-mining.pw.toml"), 1u);
    EXPECT_TRUE(nothing_written());

    auto hash = build::fetch_index_hash(server.url("/example/pack.toml"));
    ASSERT_TRUE(hash) << hash.error().debug();
    // The literal pins the index hash that the example's pack.toml carries. It can still be read
    // although the pack cannot be built.
    EXPECT_EQ(*hash, "29bcf953b90081730cd8a32cc4d855ab6ad96685c3aeea6ed033dc4f04d390ac");
}

TEST_F(PackwizBuild, BuildFailuresStopBeforeAnythingIsWritten) {
    // `change` is applied to a fresh default Pack, so a case states just what differs from a pack
    // that builds; `display` is the complete error text.
    struct Case {
        const char* what;
        std::function<void(Pack&)> change;
        std::string display;
    };
    // An empty default Pack has the same index as the one the first case builds, so the expected
    // and computed hashes differ in letter case and nothing else.
    const std::string upper = [] {
        Pack p;
        std::string h = digest(p.index());
        for (char& c : h) c = static_cast<char>(std::toupper(c));
        return h;
    }();
    const std::vector<Case> cases = {
        {"upper-case index hash", [&](Pack& p) { p.index_hash_override = upper; },
         "index.toml hash mismatch (expected " + upper + ", got " + digest(Pack{}.index()) + ")"},
        {"no game version", [](Pack& p) { p.versions.erase("minecraft"); },
         "pack.toml lists no Minecraft version"},
        {"unknown game version", [](Pack& p) { p.versions["minecraft"] = "1.99"; },
         "Vanilla version not found"},
        {"quilt", [](Pack& p) { p.versions["quilt"] = "0.17.0"; },
         "Unsupported loader in pack.toml: quilt"},
        {"duplicate install path",
         [](Pack& p) {
             // A metafile installs into its own directory under its filename: mods/a.toml with
             // "a.jar" gives mods/a.jar, the path the plain file already has.
             p.files = {{"mods/a.jar", "jar", false}, {"mods/a.toml", metafile("a.jar"), true}};
         },
         "Duplicate install path in pack: mods/a.jar"},
        // One file on a case-insensitive volume, and wherever empty pieces are dropped.
        {"install paths that differ in letter case",
         [](Pack& p) {
             // The plain entry is mods/A.jar and the metafile resolves to mods/a.jar. The expected
             // text shows the second spelling.
             p.files = {{"mods/A.jar", "jar", false}, {"mods/a.toml", metafile("a.jar"), true}};
         },
         "Duplicate install path in pack: mods/a.jar"},
        {"non-ASCII letters in another case",
         [](Pack& p) {
             // Folding just the letters A to Z would make the C equal but keep Ä and ä apart, and
             // the clash would go unnoticed.
             p.files = {{"Config/Ärger.txt", "1", false}, {"config/ärger.txt", "2", false}};
         },
         "Duplicate install path in pack: config/ärger.txt"},
        {"an empty piece",
         [](Pack& p) {
             // As strings the two paths differ; the clash shows once the empty piece between the
             // slashes is dropped.
             p.files = {{"config//o.txt", "1", false}, {"config/o.txt", "2", false}};
         },
         "Duplicate install path in pack: config/o.txt"},
        {"missing download",
         [](Pack& p) {
             // The [download] table is there but empty. It has to parse, so that the error can
             // name the metafile and what it lacks.
             p.files = {
                 {"mods/x.pw.toml", "name = \"x\"\nfilename = \"x.jar\"\n[download]\n", true}};
         },
         "Metafile is missing a download URL or hash: mods/x.pw.toml"},
        {"unknown hash format",
         [](Pack& p) {
             // Format names are matched with their letter case, so "SHA256" is not taken for
             // "sha256". The line lands in the metafile's [download] table.
             p.files = {{"mods/x.pw.toml", metafile("x.jar", "hash-format = \"SHA256\"\n"), true}};
         },
         "Unknown hash format: SHA256"},
        // Whoever alters a metafile answer cannot choose a mod's URL and digest.
        {"a metafile that is not the indexed one",
         [](Pack& p) {
             // The index holds the digest of the x.jar metafile while the host sends one for
             // evil.jar. The second is well formed, so the digest is what stops it.
             p.files = {{"mods/x.pw.toml", metafile("x.jar"), true}};
             p.served_instead["mods/x.pw.toml"] = metafile("evil.jar");
         },
         "Metafile mods/x.pw.toml hash mismatch (expected " + digest(metafile("x.jar")) + ", got " +
             digest(metafile("evil.jar")) + ")"},
        {"a metafile checked with its entry's hash-format",
         [](Pack& p) {
             // The index gives a SHA-256 digest but labels it sha1, so the builder computes a
             // SHA-1 of the right body: 64 hex digits expected, 40 found. A check that ignored the
             // entry's own format would pass.
             p.files = {{"mods/x.pw.toml", metafile("x.jar"), true}};
             p.entry_formats["mods/x.pw.toml"] = "sha1";
         },
         "Metafile mods/x.pw.toml hash mismatch (expected " + digest(metafile("x.jar")) + ", got " +
             digest(metafile("x.jar"), files::HashAlgo::sha1) + ")"},
    };
    // One Pack is served for all cases, because its handler points at this object; the loop
    // assigns new content into it and registers nothing more.
    Pack current;
    current.dir = "case";
    current.serve(server);
    server.start();
    for (const auto& c : cases) {
        current = Pack{};
        // Assigning a default Pack also resets `dir` to "pack", which has no route here, so the
        // served name must be put back before build() forms the URL.
        current.dir = "case";
        c.change(current);
        auto built = build(current);
        ASSERT_FALSE(built) << c.what;
        EXPECT_EQ(built.error().display(), c.display) << c.what;
        // Checked after each case, since a file left by one would make the directory non-empty for
        // those that follow.
        EXPECT_TRUE(nothing_written()) << c.what;
    }
}

// A name that is one directory with another instance's (letter case aside) would
// overwrite that instance's extra metadata: refused before anything is fetched.
TEST_F(PackwizBuild, ANameOfAnotherInstanceInOtherLetterCaseIsRefused) {
    Pack pack;
    pack.serve(server);
    server.start();
    // An ASCII name, a Cyrillic one and an exact repeat. In each row the name that clashes is the
    // last of the others, which the loop relies on when it compares with others.back().
    for (const auto& [name, others] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"Pack", {"Other", "pack"}}, {"Сборка", {"СБОРКА"}}, {"Pack", {"Pack"}}}) {
        auto built = build(pack, name, others);
        ASSERT_FALSE(built) << name;
        const auto* taken = built.error().get_if<names::NameTaken>();
        ASSERT_NE(taken, nullptr) << built.error().debug();
        // The error gives the name as the existing instance spells it, for example "pack" when
        // "Pack" was asked for.
        EXPECT_EQ(taken->taken, others.back());
        EXPECT_TRUE(nothing_written()) << name;
    }
    EXPECT_EQ(server.requests(), 0u);
    // "Pack2" merely starts with the new name, so it does not clash. The success also shows that
    // the pack was buildable and the refusals came from the names.
    ASSERT_TRUE(build(pack, "Pack", {"Other", "Pack2"}));
}

TEST_F(PackwizBuild, HostilePathsAndNamesAreRefusedWithNothingWritten) {
    Pack current;
    current.dir = "hostile";
    current.serve(server);
    server.start();
    // Empty and dot-only paths, a NUL, absolute paths, parent steps and names ending in a
    // separator, with both kinds of slash. The NUL case needs its explicit length of 3, or the
    // string would end after "a".
    const std::vector<std::string> bad = {"",
                                          ".",
                                          "./.",
                                          std::string("a\0b", 3),
                                          "/etc/x",
                                          "\\x",
                                          "../x.jar",
                                          "mods/../../x.jar",
                                          "mods\\..\\..\\x",
                                          "mods/",
                                          "mods\\"};
    for (const auto& path : bad) {
        const std::string shown = toml_string(path);
        // As a plain file, as a metafile's file name, and as a metafile's own path.
        for (int where = 0; where < 3; ++where) {
            // A new default Pack for each position, so that no entry of the previous round can be
            // the reason for the refusal.
            current = Pack{};
            current.dir = "hostile";
            if (where == 0) current.files = {{path, "x", false}};
            if (where == 1) current.files = {{"mods/m.pw.toml", metafile(path), true}};
            if (where == 2) current.files = {{path, metafile("m.jar"), true}};
            auto built = build(current);
            ASSERT_FALSE(built) << shown << " at " << where;
            // Tests the type of the error as well: a bad path could also fail as a missing file or
            // a duplicate, which would not show that the path check caught it.
            EXPECT_NE(built.error().get_if<build::UnsafePackPath>(), nullptr)
                << shown << " at " << where << ": " << built.error().debug();
            EXPECT_TRUE(nothing_written()) << shown;
        }
    }

    // An instance name that is not one file name: refused before any request.
    const std::size_t before = server.requests();
    // Each of these would name a directory, leave the intended one or be cut at the NUL once
    // ".json" is added and it is used as a file name.
    for (const std::string& name :
         std::vector<std::string>{"../config", "", ".", "..", "a/b", std::string("a\0b", 3)}) {
        auto built = build(Pack{}, name);
        EXPECT_FALSE(built) << name;
    }
    EXPECT_EQ(server.requests(), before);
    EXPECT_TRUE(nothing_written());
    // nothing_written() looks below the launcher directory alone, so the place above it is checked
    // separately.
    EXPECT_FALSE(fs::exists(base.path().parent_path() / "config.json"));

    // Paths that only look odd stay allowed.
    for (const char* fine : {"a..b/c", "mods/./a.jar", "config/.hidden"}) {
        // The dots in "a..b" are part of a name and not a parent step, a single "." in the middle
        // stays in place, and a leading dot just marks a hidden file.
        EXPECT_TRUE(build::check_pack_path(fine)) << fine;
    }
}

TEST(PackwizLoader, TheFirstLoaderKeyPresentDecides) {
    namespace lg = shared::loader_generator;
    // The game entry is handed to the generator, and the checks below compare it whole to show
    // that it arrives unchanged.
    const version::version_manifest::VersionInfo game{.id = "1.20.1", .url = "u", .sha1 = "s"};
    struct Case {
        std::map<std::string, std::string> versions;
        std::string kind;  // "neoforge", "forge", "fabric", "vanilla" or the unsupported key
        std::string loader_version;
    };
    // The rows fix the order neoforge, forge, fabric-loader, fabric, quilt-loader, quilt. It is
    // not the map's own order, in which "fabric" comes before "forge" and "neoforge". A key
    // outside this list, such as "liteloader", gives a plain game and not an error.
    const std::vector<Case> cases = {
        {{{"forge", "47.2.0"}, {"neoforge", "21.1.1"}, {"fabric", "0.16"}}, "neoforge", "21.1.1"},
        {{{"forge", "47.2.0"}, {"fabric-loader", "0.16"}}, "forge", "47.2.0"},
        {{{"fabric-loader", "0.16.10"}, {"quilt-loader", "0.17"}}, "fabric", "0.16.10"},
        {{{"fabric-loader", "0.16.10"}, {"fabric", "0.15"}}, "fabric", "0.16.10"},
        {{{"fabric", "0.15.0"}, {"quilt", "0.17"}}, "fabric", "0.15.0"},
        {{{"quilt-loader", "0.17"}, {"quilt", "0.16"}}, "quilt-loader", ""},
        {{{"quilt", "0.17"}}, "quilt", ""},
        {{{"liteloader", "1"}}, "vanilla", ""},
        {{}, "vanilla", ""},
    };
    for (const auto& c : cases) {
        auto versions = c.versions;
        // Added to a copy because the cases are const; the game version is no loader and must not
        // affect the choice.
        versions["minecraft"] = "1.20.1";
        auto g = build::loader_generator("N", game, versions);
        const std::string label = c.kind + " " + c.loader_version;
        // Quilt keys produce an error instead of a generator, so these rows are checked here and
        // skip the casts below. The message repeats the key as the pack wrote it.
        if (c.kind == "quilt" || c.kind == "quilt-loader") {
            ASSERT_FALSE(g) << label;
            const auto* e = g.error().get_if<model::PackwizError>();
            ASSERT_NE(e, nullptr) << label;
            EXPECT_EQ(e->kind, model::PackwizError::Kind::UnsupportedLoader);
            EXPECT_EQ(g.error().display(), "Unsupported loader in pack.toml: " + c.kind);
            continue;
        }
        ASSERT_TRUE(g) << label << ": " << g.error().debug();
        // A borrowed pointer: the result `g` owns the generator and outlives its uses in this
        // round.
        const auto* generator = g->get();
        if (c.kind == "vanilla") {
            // The factory returns the base type, so the cast is how the test learns which
            // generator was chosen; it gives null for a different one.
            const auto* v = dynamic_cast<const lg::vanilla::VanillaGenerator*>(generator);
            ASSERT_NE(v, nullptr) << label;
            EXPECT_EQ(v->name, "N");
            EXPECT_EQ(v->version_info, game);
        } else if (c.kind == "fabric") {
            const auto* f = dynamic_cast<const lg::fabric::FabricGenerator*>(generator);
            ASSERT_NE(f, nullptr) << label;
            EXPECT_EQ(f->loader_version, c.loader_version);
            EXPECT_EQ(f->version_info, game);
        } else {
            const auto* f = dynamic_cast<const lg::forge::ForgeGenerator*>(generator);
            ASSERT_NE(f, nullptr) << label;
            // Forge and NeoForge share one generator class, so the cast cannot tell them apart;
            // the `loader` field does.
            EXPECT_EQ(f->loader,
                      c.kind == "forge" ? lg::forge::Loader::Forge : lg::forge::Loader::NeoForge);
            EXPECT_EQ(f->loader_version, c.loader_version);
            EXPECT_EQ(f->name, "N");
        }
    }
}

TEST(PackwizObjects, InstallPathsDigestsAndOrder) {
    // Covers an entry that takes the index's format, one with its own format, and one marked as a
    // metafile, which must not become an object itself.
    const model::IndexToml index{
        .hash_format = "sha256",
        .files = {{.file = "z.txt", .hash = "h1"},
                  {.file = "config\\b.cfg", .hash = "h2", .hash_format = "sha1"},
                  {.file = "a.toml", .hash = "m", .metafile = true}}};
    // Leaving `format` empty stands for a metafile without a hash-format line; side and mode
    // default to an ordinary client mod.
    const auto meta = [](std::string filename, std::optional<std::string> format,
                         model::Side side = model::Side::client,
                         std::optional<std::string> mode = std::nullopt) {
        return model::Metafile{.name = "M",
                               .filename = std::move(filename),
                               .side = side,
                               .download = {.url = "https://cdn/x",
                                            .hash_format = std::move(format),
                                            .hash = "d",
                                            .mode = std::move(mode)}};
    };
    // The metafiles come in already parsed, each with its path in the pack. The last one has an
    // unknown format and a CurseForge mode yet causes no error: it is server-only and dropped
    // before either is looked at.
    auto objects = build::build_objects(
        "https://h/p/", index,
        {{"a.toml", meta("b.jar", std::nullopt)},
         {"mods/x/y.toml", meta("c.jar", "sha1", model::Side::both)},
         {"mods\\w\\v.toml", meta("d.jar", "sha256")},
         {"mods/s.toml", meta("s.jar", "bogus", model::Side::server, "metadata:curseforge")}});
    ASSERT_TRUE(objects) << objects.error().debug();
    // The list is sorted by path. mods\w\v.toml gives d.jar with no directory, because just '/'
    // splits off a metafile's directory, whereas mods/x/y.toml gives mods/x/c.jar.
    EXPECT_EQ(paths_of(*objects), (std::vector<std::string>{"b.jar", "config\\b.cfg", "d.jar",
                                                            "mods/x/c.jar", "z.txt"}));
    const auto& o = *objects;
    EXPECT_EQ(o[0].algo, files::HashAlgo::sha512);  // no hash-format in the metafile
    EXPECT_EQ(o[0].url, "https://cdn/x");
    EXPECT_EQ(o[1].algo, files::HashAlgo::sha1);
    // The object's path keeps its backslash, but the URL needs '/', so config\b.cfg is requested
    // as config/b.cfg.
    EXPECT_EQ(o[1].url, "https://h/p/config/b.cfg");
    // This entry has no format of its own, so the index's sha256 applies.
    EXPECT_EQ(o[4].algo, files::HashAlgo::sha256);
    EXPECT_EQ(o[4].url, "https://h/p/z.txt");
    EXPECT_EQ(o[4].sha1, "h1");

    // The same server-only CurseForge file on both sides is refused.
    auto curse = build::build_objects(
        "b", {.hash_format = "sha1"},
        {{"mods/s.toml", meta("s.jar", std::nullopt, model::Side::both, "metadata:curseforge")}});
    ASSERT_FALSE(curse);
    // The mod is also meant for the client, so it is not dropped as s.jar was above, and its mode
    // now matters.
    EXPECT_EQ(curse.error().get_if<model::PackwizError>()->kind,
              model::PackwizError::Kind::CurseForgeUnsupported);

    // An index with no entries: no objects, two empty includes.
    auto none = build::build_objects("b", {.hash_format = "sha1"}, {});
    ASSERT_TRUE(none);
    // The list is moved in, so `none` must not be read for its objects afterwards.
    const auto includes = build::split_includes(std::move(*none));
    ASSERT_EQ(includes.size(), 2u);
    EXPECT_TRUE(includes[0].objects.empty() && includes[1].objects.empty());
}

TEST(PackwizObjects, SplitIncludesByTheModsDirectory) {
    std::vector<evm::Object> objects;
    // "mods" itself, "mods/" and "mods\" belong to the first include. "modsfoo/x" shares just the
    // letters, and "config/mods/c" has mods further down, so both go to the second.
    for (const char* p : {"mods", "mods/a.jar", "mods\\b.jar", "modsfoo/x", "config/mods/c", "."})
        objects.push_back(evm::Object{.path = p});
    const auto includes = build::split_includes(objects);
    ASSERT_EQ(includes.size(), 2u);
    EXPECT_EQ(includes[0].path, "mods");
    EXPECT_TRUE(includes[0].overwrite && includes[0].delete_extra && includes[0].recursive);
    // The order within each include is that of the input; splitting does not sort.
    EXPECT_EQ(paths_of(includes[0].objects),
              (std::vector<std::string>{"mods", "mods/a.jar", "mods\\b.jar"}));
    EXPECT_EQ(includes[1].path, ".");
    EXPECT_TRUE(includes[1].overwrite && !includes[1].delete_extra && includes[1].recursive);
    EXPECT_EQ(paths_of(includes[1].objects),
              (std::vector<std::string>{"modsfoo/x", "config/mods/c", "."}));
}

TEST_F(PackwizBuild, AFailureAfterGenerationKeepsTheVersionFiles) {
    Pack pack;
    pack.serve(server);
    server.start();
    // A directory where the extra metadata goes: the save fails, nothing is replaced.
    test_support::write_file(base.path() / "versions_extra" / "Pack.json" / "keep", "k");
    auto built = build(pack);
    ASSERT_FALSE(built);
    // The game's metadata was saved before the failing step and stays, byte for byte as served. It
    // does not depend on the instance, so a later build can use it.
    EXPECT_EQ(read_file(base.path() / "versions" / "1.20.1" / "1.20.1.json"), vanilla_doc);
    EXPECT_EQ(read_file(base.path() / "versions_extra" / "Pack.json" / "keep"), "k");
}

TEST_F(PackwizBuild, ForgePackListsNoExtraLibrariesWhateverTheInstallerMade) {
    test_support::FakeForgeInstallers installers;
    // The installer jars are made by the test support code, so the test depends on `ok` before it
    // uses any of them.
    VORN_REQUIRE_JAVA_STANDINS(installers.ok);
    // The promotions and the version list both name 47.3.0, so the builder can find it whichever
    // of the two it consults.
    server.serve("/net/minecraftforge/forge/promotions_slim.json",
                 R"({"promos": {"1.20.1-recommended": "47.3.0"}})", "application/json");
    server.serve("/net/minecraftforge/forge/maven-metadata.json",
                 R"({"1.20.1": ["1.20.1-47.3.0"]})", "application/json");
    server.serve("/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar",
                 installers.jars.at("normal"));
    // The checksum is served beside the jar and computed from the same bytes, so a check of the
    // downloaded installer succeeds.
    server.serve("/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar.sha1",
                 test_support::maven_sha1(installers.jars.at("normal")));
    Pack pack;
    pack.versions["forge"] = "47.3.0";
    pack.files = {{"mods/a.pw.toml", metafile("a.jar"), true}};
    pack.serve(server);
    server.start();
    const std::string host = server.url("");
    // All three Forge addresses point to the fake server's root, which is why the routes above are
    // registered by full path.
    hosts.forge = loader_generator::forge::ForgeHosts{host, host, host};
    hosts.installer.java_search = {};
    // Nothing listens on this port, so an attempt to download Java would fail at once instead of
    // reaching a public service.
    hosts.installer.java_download.api_base =
        "http://127.0.0.1:" + std::to_string(test_support::closed_port());

    auto built = build(pack, "Forge Pack");
    ASSERT_TRUE(built) << built.error().debug();
    // The id has "forge" in the middle, unlike the 1.20.1-47.3.0 used in the download paths, and
    // is independent of the instance name.
    EXPECT_EQ(built->version_info.id, "1.20.1-forge-47.3.0");
    ASSERT_EQ(built->version_info.inherits_from.size(), 1u);
    EXPECT_EQ(built->version_info.inherits_from[0].id, "1.20.1");
    const auto extra = saved_extra("Forge Pack");
    // Libraries made by an installer could be listed here; for a pack the list stays empty, while
    // the pack's own mod still appears in the mods include.
    EXPECT_TRUE(extra.extra_forge_libs.empty());
    EXPECT_EQ(paths_of(extra.include[0].objects), (std::vector<std::string>{"mods/a.jar"}));
    // The installer's libraries were placed, yet the pack's extra metadata names none.
    EXPECT_TRUE(fs::is_directory(base.path() / "libraries"));
}
