// Resolving an instance's chain of version metadata and what it answers.
#include <algorithm>

#include <gtest/gtest.h>

#include "launcher/version/complete_version_metadata.hpp"
#include "launcher/version/overrides.hpp"
#include "shared/paths/paths.hpp"
#include "support/fixtures.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace launcher::version::complete_version_metadata;
using shared::files::CheckEntry;
using shared::files::HashAlgo;
using shared::version::version_metadata::TARGET_ARCH;
using shared::version::version_metadata::TARGET_OS;
using test_support::mojang_version_text;
using test_support::TempDir;

namespace {

// The same text as the id inside FABRIC_CHILD. The tests use it for the version's directory, its
// JSON file and the client jar they expect, so the two strings have to change together.
constexpr const char* FABRIC_ID = "fabric-loader-0.15.0-1.20.1";

// A launcher directory with version files written under versions/<id>/<id>.json.
struct LauncherDir {
    // Each LauncherDir owns a fresh temporary directory, so version files put by one test, or by
    // one pass of a loop, are not seen by the next.
    TempDir dir;
    const fs::path& path() const { return dir.path(); }
    // The id is used as it stands for both the directory and the file name and is not compared
    // with the "id" inside the text, so a caller has to keep the two in step.
    void put(const std::string& id, std::string_view text) const {
        fs::create_directories(path() / "versions" / id);
        test_support::write_file(path() / "versions" / id / (id + ".json"), text);
    }
    // The file is found by the entry's display name and not by its version id: a test that stores
    // "Pack" here gives its entry the name "Pack" while the id stays 1.20.1.
    void put_extra(const std::string& name, std::string_view text) const {
        fs::create_directories(path() / "versions_extra");
        test_support::write_file(path() / "versions_extra" / (name + ".json"), text);
    }
};

// By the time the address is built the parameter has been moved from, so it is taken from i.id.
// The name and the extra metadata fields keep their initial values, and a test that needs them
// sets them afterwards.
VersionInfo info(std::string id) {
    VersionInfo i;
    i.id = std::move(id);
    i.url = "http://127.0.0.1:1/" + i.id + ".json";
    i.sha1 = std::string(40, '0');
    return i;
}

// The libraries each stand for one case of merging or filtering. gson is newer than the game's
// 2.10, commons-io has the game's own version, and three carry system rules. Four of the six are
// expected to remain: arm-only and linux-only do not apply, while not-arm is allowed by its first
// rule and its second names another system. The jvm argument holds spaces on purpose, since it has
// to come through as one argument, neither split nor trimmed.
const std::string FABRIC_CHILD = R"({
  "id": "fabric-loader-0.15.0-1.20.1",
  "inheritsFrom": "1.20.1",
  "mainClass": "net.fabricmc.loader.impl.launch.knot.KnotClient",
  "arguments": {"game": ["--fabric"], "jvm": ["-DFabricMcEmu= net.minecraft.client.main.Main "]},
  "libraries": [
    {"name": "net.fabricmc:fabric-loader:0.15.0", "url": "https://maven.fabricmc.net/"},
    {"name": "com.google.code.gson:gson:2.10.1", "url": "https://maven.fabricmc.net/"},
    {"name": "commons-io:commons-io:2.11.0"},
    {"name": "org.example:arm-only:1.0", "rules": [{"action": "allow", "os": {"name": "osx-arm64"}}]},
    {"name": "org.example:linux-only:1.0", "rules": [{"action": "allow", "os": {"name": "linux"}}]},
    {"name": "org.example:not-arm:1.0",
     "rules": [{"action": "allow"}, {"action": "disallow", "os": {"name": "osx-arm64"}}]}
  ]
})";

// Keeps order and repeats, because the tests compare positions and count how often a name occurs.
std::vector<std::string> names(const std::vector<Library>& libs) {
    std::vector<std::string> out;
    for (const auto& l : libs) out.push_back(l.name);
    return out;
}

// An argument is either a plain string or something with conditions. The marker lets a comparison
// fail with readable text where std::get would throw.
std::string plain(const shared::version::version_metadata::VariableArgument& a) {
    const auto* s = std::get_if<std::string>(&a.value);
    return s ? *s : "<conditional>";
}

}  // namespace

// A two-step chain: the loader's version on top of the game's. The checks below settle which of
// the two answers each question.
TEST(CompleteVersionMetadata, FabricChildOverRealVanilla) {
    LauncherDir dir;
    dir.put("1.20.1", mojang_version_text("1.20.1"));
    dir.put(FABRIC_ID, FABRIC_CHILD);
    VersionInfo entry = info(FABRIC_ID);
    // Differs from the id, so that the checks of name and get_id() below cannot pass by mixing the
    // two up.
    entry.name = "My Fabric";

    auto meta = CompleteVersionMetadata::read_local(dir.path(), entry);
    ASSERT_TRUE(meta) << meta.error().debug();
    ASSERT_EQ(meta->versions.size(), 2u);
    // The chain is stored root first, although reading starts at the child and follows
    // inheritsFrom upwards.
    EXPECT_EQ(meta->versions[0].id, "1.20.1");
    EXPECT_EQ(meta->name, "My Fabric");
    EXPECT_FALSE(meta->extra);
    EXPECT_EQ(meta->get_id(), FABRIC_ID);
    EXPECT_EQ(meta->get_parent_id(), "1.20.1");
    // The child's main class replaces the game's, while the Java version and the asset index come
    // from the root.
    EXPECT_EQ(meta->get_main_class(), "net.fabricmc.loader.impl.launch.knot.KnotClient");
    EXPECT_EQ(meta->get_java_version(), "17");
    auto index = meta->get_asset_index();
    ASSERT_TRUE(index);
    EXPECT_EQ(index->id, "5");

    auto client = meta->get_client_check_entry(dir.path());
    ASSERT_TRUE(client);
    // The address, digest and size are the root's client download, but the path lies under the
    // child's id. A loader version thus has a jar of its own at versions/<child>/<child>.jar and
    // does not point at the parent's.
    EXPECT_EQ(*client, (CheckEntry{.url = "https://piston-data.mojang.com/v1/objects/"
                                          "0c3ec587af28e5a785c0b4a7b8a30f9a8f78f838/client.jar",
                                   .path = dir.path() / "versions" / FABRIC_ID /
                                           (std::string(FABRIC_ID) + ".jar"),
                                   .hash = "0c3ec587af28e5a785c0b4a7b8a30f9a8f78f838",
                                   .algo = HashAlgo::sha1,
                                   .size = 23028853}));

    auto args = meta->get_arguments();
    ASSERT_TRUE(args);
    const auto& root_args = *meta->versions[0].arguments;
    // The child adds one argument to each list. The sizes are asserted first because the
    // three-iterator std::equal below does not check where its second range ends.
    ASSERT_EQ(args->game.size(), root_args.game.size() + 1);
    ASSERT_EQ(args->jvm.size(), root_args.jvm.size() + 1);
    EXPECT_TRUE(std::equal(root_args.game.begin(), root_args.game.end(), args->game.begin()));
    EXPECT_EQ(plain(args->game.back()), "--fabric");
    EXPECT_EQ(plain(args->jvm.back()), "-DFabricMcEmu= net.minecraft.client.main.Main ");

    auto libs = meta->get_libraries_with_overrides();
    ASSERT_TRUE(libs) << libs.error().debug();
    auto all = names(*libs);
    // The loader's own, filtered for this system; its gson wins over the game's.
    std::vector<std::string> head(all.begin(), all.begin() + 4);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "net.fabricmc:fabric-loader:0.15.0", "com.google.code.gson:gson:2.10.1",
                        "commons-io:commons-io:2.11.0", "org.example:not-arm:1.0"}));
    // gson 2.10 from the game gives way to the child's 2.10.1, so the older name must not occur at
    // all.
    EXPECT_EQ(std::count(all.begin(), all.end(), "com.google.code.gson:gson:2.10"), 0);
    // Both versions name commons-io 2.11.0. A library is displaced by a different version of
    // itself and not by an equal one, so the name is listed twice.
    EXPECT_EQ(std::count(all.begin(), all.end(), "commons-io:commons-io:2.11.0"), 2);
    // Then the game's, without its LWJGL; then the 3.3.1 set's libraries for this system.
    const auto& set =
        *std::find_if((*launcher::version::overrides::library_overrides())->overrides.begin(),
                      (*launcher::version::overrides::library_overrides())->overrides.end(),
                      [](const auto& r) { return r.version == "3.3.1"; });
    // The override set is cut down with the same system test the result has to satisfy, keeping
    // the table's order for the comparison below.
    std::vector<Library> mac_set;
    for (const auto& l : set.libraries)
        if (l.applies_to_os(TARGET_OS, TARGET_ARCH)) mac_set.push_back(l);
    // The number depends on the override table and on the build target. The literal 21 in the
    // iterator arithmetic below has to change together with it.
    ASSERT_EQ(mac_set.size(), 21u);
    // Keeps the loop's range valid and not empty: with 4 loader libraries in front and 21 from the
    // set at the end, at least 26 are needed.
    ASSERT_GT(libs->size(), 4 + mac_set.size());
    EXPECT_TRUE(std::equal(mac_set.begin(), mac_set.end(), libs->end() - 21));
    // What lies between the loader's four and the set's 21 came from the game. No org.lwjgl
    // library may be left there, or two LWJGL versions would be listed together.
    for (auto it = libs->begin() + 4; it != libs->end() - 21; ++it) {
        EXPECT_NE(it->get_group_id(), "org.lwjgl") << it->name;
        EXPECT_TRUE(it->applies_to_os(TARGET_OS, TARGET_ARCH)) << it->name;
    }
    // Linux-only natives of the game are gone, the game's own libraries are there.
    EXPECT_EQ(std::count(all.begin(), all.end(),
                         "io.netty:netty-transport-native-epoll:4.1.82.Final:linux-x86_64"),
              0);
    EXPECT_EQ(std::count(all.begin(), all.end(), "com.mojang:authlib:4.0.43"), 1);
}

// An entry without inheritsFrom gives a chain of one, and get_parent_id() then answers with the
// entry's own id.
TEST(CompleteVersionMetadata, VanillaEntryIsItsOwnRoot) {
    struct Case {
        const char* id;
        const char* java;
        // Zero means that the count is not checked for this version.
        std::size_t game_args;
    } cases[] = {{"1.20.1", "17", 28}, {"1.12.2", "8", 0}, {"1.7.10", "8", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        LauncherDir dir;
        dir.put(c.id, mojang_version_text(c.id));
        auto meta = CompleteVersionMetadata::read_local(dir.path(), info(c.id));
        ASSERT_TRUE(meta) << meta.error().debug();
        ASSERT_EQ(meta->versions.size(), 1u);
        EXPECT_EQ(meta->get_id(), c.id);
        EXPECT_EQ(meta->get_parent_id(), c.id);
        EXPECT_EQ(meta->get_main_class(), "net.minecraft.client.main.Main");
        EXPECT_EQ(meta->get_java_version(), c.java);
        auto args = meta->get_arguments();
        ASSERT_TRUE(args);
        if (c.game_args) {
            EXPECT_EQ(args->game.size(), c.game_args);
        }
        EXPECT_TRUE(meta->get_libraries_with_overrides());
    }
}

// A version with minecraftArguments drops what its parents collected and starts again from its own
// string.
TEST(CompleteVersionMetadata, LegacyChildStartsArgumentsOver) {
    LauncherDir dir;
    dir.put("1.20.1", mojang_version_text("1.20.1"));
    // The two spaces before --tweak are deliberate: splitting must give four arguments and no
    // empty one between them.
    dir.put("legacy", R"({"id": "legacy", "inheritsFrom": "1.20.1", "mainClass": "M",
        "minecraftArguments": "--username ${auth_player_name}  --tweak X", "libraries": []})");
    dir.put("top", R"({"id": "top", "inheritsFrom": "legacy", "mainClass": "T",
        "arguments": {"game": ["--more"], "jvm": []}, "libraries": []})");
    dir.put("quiet", R"({"id": "quiet", "inheritsFrom": "legacy", "mainClass": "Q",
        "libraries": []})");

    auto legacy = CompleteVersionMetadata::read_local(dir.path(), info("legacy"));
    ASSERT_TRUE(legacy);
    auto args = legacy->get_arguments();
    ASSERT_TRUE(args);
    std::vector<std::string> game;
    for (const auto& a : args->game) game.push_back(plain(a));
    EXPECT_EQ(game,
              (std::vector<std::string>{"--username", "${auth_player_name}", "--tweak", "X"}));
    // The restart covers the jvm list too: the fixed legacy arguments take the place of those from
    // 1.20.1.
    EXPECT_EQ(args->jvm, shared::version::version_metadata::legacy_jvm_args());

    // A later version with arguments appends to the restarted list; one with neither
    // key leaves it as it is.
    auto top = CompleteVersionMetadata::read_local(dir.path(), info("top"));
    ASSERT_TRUE(top);
    // The chain is 1.20.1, legacy, top, so the restart happens in the middle and not at the end.
    ASSERT_EQ(top->versions.size(), 3u);
    auto top_args = top->get_arguments();
    ASSERT_TRUE(top_args);
    // Four arguments from the legacy string plus --more; those of 1.20.1 do not come back.
    ASSERT_EQ(top_args->game.size(), 5u);
    EXPECT_EQ(plain(top_args->game.back()), "--more");
    auto quiet = CompleteVersionMetadata::read_local(dir.path(), info("quiet"));
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->get_arguments()->game.size(), 4u);
}

TEST(CompleteVersionMetadata, MissingPartsOfTheRoot) {
    LauncherDir dir;
    // The root has no Java version, asset index, downloads or arguments, while the child below has
    // them all, so each answer shows which of the two was asked.
    dir.put("bare", R"({"id": "bare", "mainClass": "M", "libraries": []})");
    dir.put("child", R"({"id": "child", "inheritsFrom": "bare", "mainClass": "C",
        "javaVersion": {"majorVersion": 21}, "assetIndex": {"id": "x", "sha1": "s", "url": "u"},
        "downloads": {"client": {"sha1": "s", "url": "u"}},
        "arguments": {"game": [], "jvm": []}, "libraries": []})");
    // Differs from "bare" in two ways: downloads exists but has no client, and the argument key
    // exists but is empty.
    dir.put("no-client", R"({"id": "no-client", "mainClass": "M", "downloads": {},
        "minecraftArguments": "", "libraries": []})");

    // Only the root counts: the child's Java version, asset index and client are ignored.
    auto child = CompleteVersionMetadata::read_local(dir.path(), info("child"));
    ASSERT_TRUE(child);
    // 8 is the answer when the root names no Java version; the child's 21 does not count.
    EXPECT_EQ(child->get_java_version(), "8");
    auto index = child->get_asset_index();
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().display(), "Missing asset index");
    // The error carries the enum value besides its text, so a caller can tell the case without
    // comparing messages.
    EXPECT_EQ(*index.error().get_if<VersionMetadataError>(),
              VersionMetadataError::MissingAssetIndex);
    auto client = child->get_client_check_entry(dir.path());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().display(), "Missing client download");
    // A root with neither argument key is an error, not a stop.
    EXPECT_FALSE(child->get_arguments());

    auto no_client = CompleteVersionMetadata::read_local(dir.path(), info("no-client"));
    ASSERT_TRUE(no_client);
    // A downloads object without a client ends in the same error as a root with no downloads.
    EXPECT_EQ(no_client->get_client_check_entry(dir.path()).error().display(),
              "Missing client download");
    auto empty_args = no_client->get_arguments();
    ASSERT_TRUE(empty_args);
    // A present but empty string means no arguments and is a success, unlike the missing key
    // above.
    EXPECT_TRUE(empty_args->game.empty());
}

// Covers cycles, a missing parent, ids that climb out of the versions directory and a file without
// a required key. Each has to end in an error and not in an endless walk or a partial chain.
TEST(CompleteVersionMetadata, BrokenChainsAreErrors) {
    LauncherDir dir;
    dir.put("self", R"({"id": "self", "inheritsFrom": "self", "mainClass": "M", "libraries": []})");
    // A cycle of two. From a the walk goes a, b, a and the error has to hold "a"; from b it has to
    // hold "b".
    dir.put("a", R"({"id": "a", "inheritsFrom": "b", "mainClass": "M", "libraries": []})");
    dir.put("b", R"({"id": "b", "inheritsFrom": "a", "mainClass": "M", "libraries": []})");
    dir.put("orphan",
            R"({"id": "orphan", "inheritsFrom": "gone", "mainClass": "M", "libraries": []})");
    dir.put("climb", R"({"id": "climb", "inheritsFrom": "../../outside", "mainClass": "M",
        "libraries": []})");
    dir.put("bad", R"({"id": "bad", "mainClass": "M"})");

    struct Case {
        const char* id;
        const char* names;  // a text the error must hold
    } cases[] = {{"self", "\"self\""},       {"a", "\"a\""},   {"b", "\"b\""},
                 {"climb", "../../outside"}, {"../x", "../x"}, {"bad", "libraries"}};
    for (const auto& c : cases) {
        auto meta = CompleteVersionMetadata::read_local(dir.path(), info(c.id));
        ASSERT_FALSE(meta) << c.id;
        // The whole chain of causes is searched, since the offending id or key need not be in the
        // outermost message.
        EXPECT_NE(meta.error().chain().find(c.names), std::string::npos)
            << c.id << ": " << meta.error().chain();
    }
    auto orphan = CompleteVersionMetadata::read_local(dir.path(), info("orphan"));
    ASSERT_FALSE(orphan);
    // Kept out of the table because here the kind of error matters: a parent that is not on disk
    // must still be recognisable as a missing file.
    EXPECT_TRUE(shared::is_io_error(orphan.error(), std::errc::no_such_file_or_directory));
    // versions/../../outside would lie beside the temporary directory and versions/../x directly
    // inside it. Refusing such an id must not leave either behind.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "outside"));
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

TEST(CompleteVersionMetadata, ExtraMetadataOnlyWhenBothUrlAndDigestAreNamed) {
    LauncherDir dir;
    dir.put("1.20.1", mojang_version_text("1.20.1"));
    dir.put_extra("Pack", R"({"resources_url_base": "http://127.0.0.1:9/res",
        "include": [{"path": "mods"}], "auth_backend": {"type": "offline"}})");

    VersionInfo both = info("1.20.1");
    both.name = "Pack";
    both.extra_metadata_url = "http://127.0.0.1:9/extra.json";
    both.extra_metadata_sha1 = std::string(40, 'a');
    auto meta = CompleteVersionMetadata::read_local(dir.path(), both);
    ASSERT_TRUE(meta) << meta.error().debug();
    ASSERT_TRUE(meta->extra);
    EXPECT_EQ(meta->extra->resources_url_base, "http://127.0.0.1:9/res");
    ASSERT_EQ(meta->extra->include.size(), 1u);

    // With one of the two fields unset the extra metadata is left out without an error, even
    // though Pack.json is there to be read.
    VersionInfo url_only = both;
    url_only.extra_metadata_sha1.reset();
    VersionInfo sha_only = both;
    sha_only.extra_metadata_url.reset();
    for (const VersionInfo& i : {url_only, sha_only}) {
        auto m = CompleteVersionMetadata::read_local(dir.path(), i);
        ASSERT_TRUE(m);
        EXPECT_FALSE(m->extra);
    }

    // Once both fields are set the file is required, so its absence is an error and not an empty
    // extra.
    VersionInfo missing = both;
    missing.name = "Other";
    auto gone = CompleteVersionMetadata::read_local(dir.path(), missing);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(shared::is_io_error(gone.error(), std::errc::no_such_file_or_directory));

    dir.put_extra("Broken", R"({"include": 5})");
    VersionInfo broken = both;
    broken.name = "Broken";
    EXPECT_FALSE(CompleteVersionMetadata::read_local(dir.path(), broken));

    // The name becomes part of a path, so it is checked like an id. The typed error shows that it
    // was refused, not merely looked for and not found.
    VersionInfo climbing = both;
    climbing.name = "../Pack";
    auto refused = CompleteVersionMetadata::read_local(dir.path(), climbing);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().get_if<shared::paths::InvalidPathComponent>(), nullptr);
}

TEST(CompleteVersionMetadata, LibrariesWithinOneVersionKeepTheFirstVersionSeen) {
    // Built by hand without read_local(), so the result depends on nothing on disk.
    CompleteVersionMetadata meta;
    meta.name = "x";
    auto& v = meta.versions.emplace_back();
    // An id without an override set, so no libraries are taken out or appended and the list shows
    // the merging alone.
    v.id = "not-in-the-table";
    // The first g:a fixes version 1. That drops g:a:2 and g:a:3:natives, while the repeated g:a:1
    // and g:a:1:natives have the same version and stay. "plain" has no group or version to
    // compare, so both copies stay: seven go in and five come out.
    for (const char* n :
         {"g:a:1", "g:a:2", "g:a:1", "g:a:1:natives", "g:a:3:natives", "plain", "plain"})
        v.libraries.push_back(Library{.name = n});
    auto libs = meta.get_libraries_with_overrides();
    ASSERT_TRUE(libs);
    EXPECT_EQ(names(*libs),
              (std::vector<std::string>{"g:a:1", "g:a:1", "g:a:1:natives", "plain", "plain"}));
}
