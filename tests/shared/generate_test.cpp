// Extra metadata and manifest entries of generated instances, from files on disk.
#include <gtest/gtest.h>

#include "shared/base/json.hpp"
#include "shared/files/hashing.hpp"
#include "shared/generate/extra.hpp"
#include "shared/generate/manifest.hpp"
#include "shared/version/extra_version_metadata.hpp"
#include "support/digests.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using namespace shared::generate;
using shared::version::version_metadata::VersionMetadata;
using test_support::read_file;
using test_support::write_file;

namespace {

using test_support::sha1_of;

VersionMetadata metadata(std::string id) {
    VersionMetadata m;
    m.id = std::move(id);
    return m;
}

class ManifestEntry : public ::testing::Test {
  protected:
    void put_version(const std::string& id, const std::string& body) {
        write_file(base.path() / "versions" / id / (id + ".json"), body);
    }
    test_support::TempDir base;
};

}  // namespace

TEST_F(ManifestEntry, LastVersionIsTheEntryAndEarlierOnesItsParents) {
    put_version("1.20.1", "{\"vanilla\":1}");
    put_version("fabric-loader-0.16.10-1.20.1", "{\"fabric\":1}");
    write_file(base.path() / "versions_extra" / "My Pack.json", "{}");

    auto info =
        manifest::get_version_info({metadata("1.20.1"), metadata("fabric-loader-0.16.10-1.20.1")},
                                   base.path(), "My Pack", std::nullopt, {});
    ASSERT_TRUE(info) << info.error().debug();
    EXPECT_EQ(info->id, "fabric-loader-0.16.10-1.20.1");
    EXPECT_EQ(info->url,
              "empty-url/versions/fabric-loader-0.16.10-1.20.1/fabric-loader-0.16.10-1.20.1.json");
    EXPECT_EQ(info->sha1, sha1_of("{\"fabric\":1}"));
    EXPECT_EQ(info->name, "My Pack");
    ASSERT_EQ(info->inherits_from.size(), 1u);
    EXPECT_EQ(info->inherits_from[0].id, "1.20.1");
    EXPECT_EQ(info->inherits_from[0].url, "empty-url/versions/1.20.1/1.20.1.json");
    EXPECT_EQ(info->inherits_from[0].sha1, sha1_of("{\"vanilla\":1}"));
    EXPECT_EQ(info->extra_metadata_url, "empty-url/versions_extra/My%20Pack.json");
    EXPECT_EQ(info->extra_metadata_sha1, sha1_of("{}"));
    EXPECT_FALSE(info->packwiz_url || info->packwiz_auth_backend || info->packwiz_recommended_xmx);
}

TEST_F(ManifestEntry, BaseOverridesAndAMissingExtraFile) {
    put_version("1.20.1", "{}");
    const fs::path elsewhere = base.path() / "elsewhere.json";
    write_file(elsewhere, "{\"other\":true}");

    // A URL base, a version read from an overridden path, and no extra metadata file.
    auto info = manifest::get_version_info({metadata("1.20.1")}, base.path(), "50%\\x",
                                           std::string("https://h/p/"), {{"1.20.1", elsewhere}});
    ASSERT_TRUE(info) << info.error().debug();
    EXPECT_EQ(info->url, "https://h/p/versions/1.20.1/1.20.1.json");
    EXPECT_EQ(info->sha1, sha1_of("{\"other\":true}"));
    EXPECT_TRUE(info->inherits_from.empty());
    EXPECT_FALSE(info->extra_metadata_url);
    EXPECT_FALSE(info->extra_metadata_sha1);

    // '%' and '\' in a name: "%25" and "/" in its URL.
    write_file(base.path() / "versions_extra" / "50%\\x.json", "{}");
    info =
        manifest::get_version_info({metadata("1.20.1")}, base.path(), "50%\\x", std::nullopt, {});
    ASSERT_TRUE(info) << info.error().debug();
    EXPECT_EQ(info->extra_metadata_url, "empty-url/versions_extra/50%25/x.json");
}

TEST_F(ManifestEntry, FailuresStopTheEntry) {
    auto empty = manifest::get_version_info({}, base.path(), "A", std::nullopt, {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "No child metadata");

    auto missing =
        manifest::get_version_info({metadata("1.20.1")}, base.path(), "A", std::nullopt, {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_io_error(missing.error(), std::errc::no_such_file_or_directory))
        << missing.error().debug();

    put_version("1.20.1", "{}");
    for (std::string name : {"../config", "", ".", "a/b"}) {
        EXPECT_FALSE(
            manifest::get_version_info({metadata("1.20.1")}, base.path(), name, std::nullopt, {}))
            << name;
    }
    EXPECT_FALSE(
        manifest::get_version_info({metadata("../1.20.1")}, base.path(), "A", std::nullopt, {}));
}

// ---- Extra metadata ---------------------------------------------------------------

namespace {

class ExtraMetadata : public ::testing::Test {
  protected:
    fs::path src() const { return base.path() / "instances" / "X" / "minecraft"; }
    fs::path lib(const std::string& rel, std::string_view body = "jar") const {
        const fs::path p = base.path() / "libraries" / rel;
        write_file(p, body);
        return p;
    }
    test_support::TempDir base;
};

std::vector<std::string> object_paths(const version::extra_version_metadata::Include& include) {
    std::vector<std::string> out;
    for (const auto& o : include.objects) out.push_back(o.path);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_F(ExtraMetadata, WithoutIncludeConfigOnlyTheGivenValuesAreSaved) {
    net_test::LogCapture logs("shared::generate::extra");
    const fs::path jar = lib("net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0.jar");
    auto out =
        extra::ExtraMetadataGenerator{.name = "A", .extra_libs_paths = {jar}}.generate(base.path());
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_TRUE(out->include_dirs.empty());
    EXPECT_TRUE(out->metadata.extra_forge_libs.empty());
    EXPECT_EQ(read_file(base.path() / "versions_extra" / "A.json"),
              R"({"auth_backend":null,"include":[],"resources_url_base":null,)"
              R"("extra_forge_libs":[],"recommended_xmx":null})");
    EXPECT_EQ(logs.texts(spdlog::level::info),
              (std::vector<std::string>{"Generating extra metadata for instance A",
                                        "Extra metadata for instance A generated"}));

    auto with_values =
        extra::ExtraMetadataGenerator{
            .name = "B",
            .recommended_xmx = "4096M",
            .auth_backend =
                version::extra_version_metadata::AuthBackend{
                    version::extra_version_metadata::OfflineAuthBackend{}}}
            .generate(base.path());
    ASSERT_TRUE(with_values) << with_values.error().debug();
    const std::string saved = read_file(base.path() / "versions_extra" / "B.json");
    EXPECT_NE(saved.find(R"("recommended_xmx":"4096M")"), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"("type":"offline")"), std::string::npos) << saved;

    // A name that is not one file name writes nothing.
    auto hostile = extra::ExtraMetadataGenerator{.name = "../config"}.generate(base.path());
    EXPECT_FALSE(hostile);
    EXPECT_FALSE(fs::exists(base.path() / "config.json"));
}

TEST_F(ExtraMetadata, IncludeRulesListEachDirectoryOnceInRuleOrder) {
    write_file(src() / "config" / "a.txt", "a");
    write_file(src() / "config" / "sub" / "b.txt", "b");
    write_file(src() / "options.txt", "o");
    const auto config = [&](std::vector<extra::IncludeRule> rules) {
        return extra::IncludeConfig{.rules = std::move(rules),
                                    .source_dir = src().string() + "/",
                                    .objects_url_base = "https://files.example/base/",
                                    .resources_url_base = "https://res.example"};
    };
    const extra::IncludeRule outer{.path = "config", .overwrite = true, .recursive = true};
    const extra::IncludeRule inner{.path = "config/sub", .delete_extra = true};
    const extra::IncludeRule all{.path = ".", .overwrite = true};

    // Outer first: the inner rule still lists its own directory.
    auto first =
        extra::ExtraMetadataGenerator{.name = "X", .include_config = config({outer, inner})}
            .generate(base.path());
    ASSERT_TRUE(first) << first.error().debug();
    const auto& inc = first->metadata.include;
    ASSERT_EQ(inc.size(), 2u);
    EXPECT_EQ(object_paths(inc[0]), (std::vector<std::string>{"config/a.txt", "config/sub/b.txt"}));
    EXPECT_EQ(object_paths(inc[1]), (std::vector<std::string>{"config/sub/b.txt"}));
    EXPECT_EQ(inc[0].path, "config");
    EXPECT_TRUE(inc[0].overwrite && inc[0].recursive && !inc[0].delete_extra);
    EXPECT_TRUE(!inc[1].overwrite && !inc[1].recursive && inc[1].delete_extra);
    EXPECT_EQ(first->metadata.resources_url_base, "https://res.example");
    EXPECT_EQ(first->include_dirs.at("config/sub"), src() / "config" / "sub");
    for (const auto& o : inc[0].objects) {
        EXPECT_EQ(o.algo, files::HashAlgo::sha1);
        if (o.path == "config/a.txt") {
            EXPECT_EQ(o.sha1, sha1_of("a"));
            EXPECT_EQ(o.url, "https://files.example/base/instances/X/minecraft/config/a.txt");
        }
    }
    // What was returned is what was saved.
    auto saved = json::from_str<version::extra_version_metadata::ExtraVersionMetadata>(
        read_file(base.path() / "versions_extra" / "X.json"));
    ASSERT_TRUE(saved) << saved.error().debug();
    EXPECT_EQ(*saved, first->metadata);

    // Inner first, then everything: the later rules omit what earlier ones covered.
    auto second =
        extra::ExtraMetadataGenerator{.name = "X", .include_config = config({inner, outer, all})}
            .generate(base.path());
    ASSERT_TRUE(second) << second.error().debug();
    ASSERT_EQ(second->metadata.include.size(), 3u);
    EXPECT_EQ(object_paths(second->metadata.include[1]),
              (std::vector<std::string>{"config/a.txt"}));
    EXPECT_EQ(object_paths(second->metadata.include[2]), (std::vector<std::string>{"options.txt"}));
}

TEST_F(ExtraMetadata, ExtraForgeLibrariesAreNamedFromTheirPaths) {
    const std::string dir = "net/minecraftforge/forge/1.20.1-47.2.0/";
    const fs::path plain = lib(dir + "forge-1.20.1-47.2.0.jar", "p");
    const fs::path universal = lib(dir + "forge-1.20.1-47.2.0-universal.jar", "u");
    const fs::path natives = lib(dir + "forge-1.20.1-47.2.0-natives-osx.jar", "n");
    const fs::path capital = lib(dir + "forge-1.20.1-47.2.0-shim.JAR", "c");
    const fs::path text = lib(dir + "readme.txt", "t");

    auto libs = extra::get_extra_forge_libs({plain, capital, universal, text, natives}, base.path(),
                                            "https://files.example");
    ASSERT_TRUE(libs) << libs.error().debug();
    ASSERT_EQ(libs->size(), 3u);
    EXPECT_EQ((*libs)[0].name, "net.minecraftforge:forge:1.20.1-47.2.0");
    EXPECT_EQ((*libs)[1].name, "net.minecraftforge:forge:1.20.1-47.2.0:universal");
    EXPECT_EQ((*libs)[2].name, "net.minecraftforge:forge:1.20.1-47.2.0:natives:osx");
    ASSERT_TRUE((*libs)[1].downloads && (*libs)[1].downloads->artifact);
    EXPECT_EQ((*libs)[1].downloads->artifact->sha1, sha1_of("u"));
    EXPECT_EQ((*libs)[1].downloads->artifact->url,
              "https://files.example/libraries/" + dir + "forge-1.20.1-47.2.0-universal.jar");
    EXPECT_FALSE((*libs)[1].rules || (*libs)[1].url || (*libs)[1].sha1 || (*libs)[1].natives);
    EXPECT_FALSE((*libs)[1].downloads->classifiers);

    auto bad = extra::get_extra_forge_libs({lib(dir + "other-1.0.jar")}, base.path(), "u");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "Bad library name: other-1.0");
    ASSERT_NE(bad.error().get_if<extra::ExtraForgeLibsError>(), nullptr);

    // Too few components below libraries to name an artifact and a version.
    EXPECT_FALSE(extra::get_extra_forge_libs({lib("x/x-1.jar")}, base.path(), "u"));
    // Outside the launcher directory.
    test_support::TempDir other;
    write_file(other.path() / "a" / "b" / "1" / "b-1.jar", "x");
    EXPECT_FALSE(extra::get_extra_forge_libs({other.path() / "a" / "b" / "1" / "b-1.jar"},
                                             base.path(), "u"));
    // A directory is hashed too, and fails.
    EXPECT_FALSE(
        extra::get_extra_forge_libs({base.path() / "libraries" / "net"}, base.path(), "u"));

    // With an include configuration the libraries land in the saved record.
    auto generated =
        extra::ExtraMetadataGenerator{
            .name = "F",
            .extra_libs_paths = {universal},
            .include_config = extra::IncludeConfig{.source_dir = src().string(),
                                                   .objects_url_base = "https://files.example"}}
            .generate(base.path());
    ASSERT_TRUE(generated) << generated.error().debug();
    ASSERT_EQ(generated->metadata.extra_forge_libs.size(), 1u);
    EXPECT_EQ(generated->metadata.extra_forge_libs[0].name,
              "net.minecraftforge:forge:1.20.1-47.2.0:universal");
}
