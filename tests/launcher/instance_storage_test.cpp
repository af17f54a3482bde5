// The meta.json format and loading the store, with its legacy layouts.
#include <gtest/gtest.h>

#include "instance_test_support.hpp"
#include "launcher/version/instance_log.hpp"

using namespace instance_test;
using launcher::config::runtime_config::provide_default_version_manifest_url;
using launcher::version::instance_storage::parse_local_instance;
using launcher::version::instance_storage::parse_local_instances;
using launcher::version::instance_storage::write_local_instance;
using shared::version::extra_version_metadata::ElyByAuthBackend;
using shared::version::extra_version_metadata::TelegramAuthBackend;
using shared::version::version_manifest::MetadataInfo;
using test_support::read_file;
using test_support::write_file;

namespace {

// The exact bytes expected: two spaces of indent, no newline at the end, and absent values written
// as null. The packwiz fields inside version_info are the exception and are left out when unset.
// The name is null because the id serves as the name.
constexpr std::string_view MINIMAL_META = R"({
  "version_info": {
    "id": "1.20.1",
    "url": "https://example.org/v/1.20.1.json",
    "sha1": "0123",
    "name": null,
    "inherits_from": [],
    "extra_metadata_url": null,
    "extra_metadata_sha1": null
  },
  "status": "Outdated",
  "manifest_url": null,
  "packwiz_index_hash": null,
  "packwiz_auth_backend": null,
  "packwiz_recommended_xmx": null
})";

// In this raw string the backslashes belong to the JSON. Quotes, backslashes and control
// characters are escaped, while Cyrillic letters and "№" stand as plain UTF-8.
constexpr std::string_view FULL_META = R"({
  "version_info": {
    "id": "forge-47",
    "url": "https://example.org/v/forge-47.json",
    "sha1": "aa11",
    "name": "Сборка \"№1\" \\ \t\u0001",
    "inherits_from": [
      {
        "id": "1.20.1",
        "url": "https://example.org/v/1.20.1.json",
        "sha1": "bb22"
      }
    ],
    "extra_metadata_url": "https://example.org/extra.json",
    "extra_metadata_sha1": "cc33",
    "packwiz_url": "https://example.org/pack.toml",
    "packwiz_auth_backend": {
      "type": "telegram",
      "auth_base_url": "https://tg.example.org"
    },
    "packwiz_recommended_xmx": "6G"
  },
  "status": "UpToDate",
  "manifest_url": "https://example.org/pack.toml",
  "packwiz_index_hash": "dd44",
  "packwiz_auth_backend": {
    "type": "ely.by",
    "client_id": "id",
    "client_secret": "secret"
  },
  "packwiz_recommended_xmx": "4G"
})";

// The record that FULL_META describes. The packwiz settings exist both in version_info and in the
// record, with different values (6G and 4G, two kinds of auth backend), so mixing up the levels
// would show in the text.
LocalInstance full_record() {
    VersionInfo v = version("forge-47", "Сборка \"№1\" \\ \t\x01", "aa11");
    v.inherits_from = {MetadataInfo{"1.20.1", "https://example.org/v/1.20.1.json", "bb22"}};
    v.extra_metadata_url = "https://example.org/extra.json";
    v.extra_metadata_sha1 = "cc33";
    v.packwiz_url = "https://example.org/pack.toml";
    v.packwiz_auth_backend = AuthBackend{TelegramAuthBackend{"https://tg.example.org"}};
    v.packwiz_recommended_xmx = "6G";
    // The pack URL given here ends up as manifest_url in the record.
    LocalInstance r = packwiz(std::move(v), "https://example.org/pack.toml", "dd44");
    r.status = InstanceStatus::UpToDate;
    r.packwiz_auth_backend = AuthBackend{ElyByAuthBackend{"id", "secret"}};
    r.packwiz_recommended_xmx = "4G";
    return r;
}

}  // namespace

TEST(InstanceRecordTest, WritesTheExactPrettyFormAndReadsItBack) {
    const LocalInstance minimal = record(version("1.20.1"));
    EXPECT_EQ(write_local_instance(minimal), MINIMAL_META);
    EXPECT_EQ(write_local_instance(full_record()), FULL_META);
    // Reading back is checked separately from the text, since a writer and a reader could agree on
    // a wrong format.
    for (const LocalInstance& r : {minimal, full_record()}) {
        auto back = parse_local_instance(write_local_instance(r));
        ASSERT_TRUE(back) << back.error().debug();
        EXPECT_EQ(*back, r);
    }
}

TEST(InstanceRecordTest, ReadsStrictly) {
    // The three fields that suffice for a version; the remaining ones may be left out.
    const std::string vi = R"("version_info": {"id": "a", "url": "u", "sha1": "s"})";
    struct Case {
        std::string text;
        std::optional<InstanceStatus> status;  // none: the text is invalid
        std::string error = {};
    };
    // A status may be a string or a map with one key and a null value. Field order is free and
    // unknown fields are skipped, but unknown statuses, repeated fields and text after the record
    // are refused. An array is read as a list of field values, so [] fails for its length, while a
    // string is refused for its type.
    const std::vector<Case> cases = {
        {"{" + vi + R"(, "status": "UpToDate"})", InstanceStatus::UpToDate},
        {"{" + vi + R"(, "status": {"Outdated": null}})", InstanceStatus::Outdated},
        {"{" + vi + R"(, "status": "Missing", "extra": [1, 2], "manifest_url": null})",
         InstanceStatus::Missing},
        {R"({"status": "Missing", )" + vi + "}", InstanceStatus::Missing},
        {"{" + vi + R"(, "status": "Broken"})", std::nullopt, "unknown variant `Broken`"},
        {"{" + vi + R"(, "status": "uptodate"})", std::nullopt, "unknown variant `uptodate`"},
        {"{" + vi + R"(, "status": {"Outdated": 1}})", std::nullopt, "invalid type: integer `1`"},
        {"{" + vi + R"(, "status": {"Outdated": null, "Missing": null}})", std::nullopt,
         "single key"},
        {"{" + vi + R"(, "status": {}})", std::nullopt, "single key"},
        {"{" + vi + R"(, "status": 1})", std::nullopt, "expected enum InstanceStatus"},
        {"{" + vi + R"(, "status": null})", std::nullopt, "invalid type: null"},
        {"{" + vi + "}", std::nullopt, "missing field `status`"},
        {R"({"status": "Missing"})", std::nullopt, "missing field `version_info`"},
        {R"({"version_info": null, "status": "Missing"})", std::nullopt, "invalid type: null"},
        {"{" + vi + R"(, "status": "Missing", "status": "Missing"})", std::nullopt,
         "duplicate field `status`"},
        {"{" + vi + R"(, "status": "Missing", "manifest_url": 5})", std::nullopt,
         "invalid type: integer `5`, expected a string"},
        {"{" + vi + R"(, "status": "Missing"} {})", std::nullopt, "syntax error"},
        {"[]", std::nullopt, "invalid length 0"},
        {"\"x\"", std::nullopt, "expected struct LocalInstance"},
    };
    for (const Case& c : cases) {
        auto r = parse_local_instance(c.text);
        if (c.status) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().debug();
            EXPECT_EQ(r->status, *c.status) << c.text;
            // With no name in the text, the id "a" stands in for it.
            EXPECT_EQ(r->get_name(), "a");
        } else {
            ASSERT_FALSE(r) << c.text;
            // The expected text may stand anywhere in the message, so the cases need not spell out
            // positions or context.
            EXPECT_NE(r.error().debug().find(c.error), std::string::npos)
                << c.text << ": " << r.error().debug();
        }
    }
}

// ---- Loading ------------------------------------------------------------------

TEST_F(InstanceStoreTest, EmptyInstancesDirectoryGivesAnEmptyStoreAndNoLog) {
    net_test::LogCapture log(TARGET);
    InstanceStorage store = load();
    EXPECT_TRUE(store.instances.empty());
    // Loading by itself brings no remote list; that is set separately.
    EXPECT_FALSE(store.remote_versions);
    EXPECT_FALSE(store.remote_manifest_url);
    EXPECT_TRUE(log.records().empty());
    EXPECT_TRUE(tree(instances_dir()).empty());
}

TEST_F(InstanceStoreTest, LoadsValidRecordsAndSkipsInvalidOnesSilently) {
    put_meta("one", record(version("1.20.1")));
    put_meta("other-dir", record(version("x", "renamed")));  // loads under the record's name
    // Two directories may hold records of the same name. Loading keeps both and does not look for
    // repeats.
    put_meta("dup-a", record(version("d1", "twin")));
    put_meta("dup-b", record(version("d2", "twin")));
    put_meta(".hidden", record(version("hidden")));
    // Uses the map form of the status and an unknown field with nested content; neither keeps the
    // record from loading.
    write_file(meta("extra"),
               R"({"version_info": {"id": "extra", "url": "u", "sha1": "s"},
                   "status": {"UpToDate": null}, "unknown": {"deep": [true]}})");
    // Each text fails for a different reason: an unknown status, a missing field, a repeated
    // field, JSON cut off after 40 characters and no content at all.
    const std::map<std::string, std::string> broken = {
        {"bad-status",
         R"({"version_info": {"id": "b", "url": "u", "sha1": "s"}, "status": "Done"})"},
        {"no-info", R"({"status": "Outdated"})"},
        {"twice",
         R"({"version_info": {"id": "t", "url": "u", "sha1": "s"}, "status": "Outdated", "status": "Outdated"})"},
        {"torn", std::string(MINIMAL_META.substr(0, 40))},
        {"empty", ""},
    };
    for (const auto& [dir, text] : broken) write_file(meta(dir), text);
    fs::create_directories(meta("meta-is-dir"));  // cannot be read
    // A plain file among the instance directories is passed over.
    write_file(instances_dir() / "plain-file", "not an instance");

    net_test::LogCapture log(TARGET);
    InstanceStorage store = load();

    // In listing order, which the file system decides.
    std::vector<std::string> expected;
    // Maps each directory with a valid record to the name inside that record, which is what the
    // store has to report.
    const std::map<std::string, std::string> name_of = {
        {"one", "1.20.1"}, {"other-dir", "renamed"}, {"dup-a", "twin"},
        {"dup-b", "twin"}, {".hidden", "hidden"},    {"extra", "extra"}};
    // Walks the directory the same way to get its order. Directories with broken records are not
    // in the map and drop out.
    for (const auto& e : fs::directory_iterator(instances_dir()))
        if (auto it = name_of.find(e.path().filename().string()); it != name_of.end())
            expected.push_back(it->second);
    EXPECT_EQ(names_of(store.instances), expected);
    EXPECT_TRUE(log.records().empty());
    // Loading neither repairs nor deletes a file it could not use, so a user can still rescue it.
    for (const auto& [dir, text] : broken) EXPECT_EQ(read_file(meta(dir)), text) << dir;
    // A directory that has a meta.json is not taken for the old layout, so no game directory is
    // made in it.
    EXPECT_FALSE(fs::exists(instances_dir() / "other-dir" / "minecraft"));
}

TEST_F(InstanceStoreTest, OldLayoutDirectoryMovesItsFilesIntoMinecraft) {
    // There is no meta.json here, which marks a directory of the old layout, with the game files
    // at the top.
    const fs::path old = instances_dir() / "Old";
    write_file(old / "options.txt", "top");
    write_file(old / "saves" / "w" / "level.dat", "level");
    write_file(old / "servers.dat", "outer");
    write_file(old / "minecraft" / "keep.txt", "inside");
    write_file(old / "minecraft" / "servers.dat", "inner");  // never replaced
    // An empty directory counts as the old layout too and ends up with an empty minecraft
    // directory.
    fs::create_directories(instances_dir() / "Empty");

    net_test::LogCapture log(TARGET);
    InstanceStorage store = load();
    EXPECT_TRUE(store.instances.empty());
    // Files and whole subdirectories have moved down. servers.dat is in both places because its
    // target already existed, so each copy keeps its own content.
    EXPECT_EQ(tree(old), (std::set<std::string>{"servers.dat", "minecraft/", "minecraft/keep.txt",
                                                "minecraft/options.txt", "minecraft/saves/",
                                                "minecraft/saves/w/", "minecraft/saves/w/level.dat",
                                                "minecraft/servers.dat"}));
    EXPECT_EQ(read_file(old / "minecraft" / "servers.dat"), "inner");
    EXPECT_EQ(read_file(old / "servers.dat"), "outer");
    EXPECT_EQ(tree(instances_dir() / "Empty"), (std::set<std::string>{"minecraft/"}));
    const auto warnings = log.texts(spdlog::level::warn);
    // One warning for the one file that could not move; the conflict did not hold up the others.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(
        fmt::format("Failed to move {:?} -> {:?}: ", (old / "servers.dat").string(),
                    (old / "minecraft" / "servers.dat").string())))
        << warnings[0];
}

TEST_F(InstanceStoreTest, OddOldLayoutDirectoryIsLeftAloneAndTheRestLoads) {
    // With a file named minecraft in the way there is nowhere to move to. The directory is given
    // up with a single warning, and no record is lost elsewhere.
    write_file(instances_dir() / "Odd" / "minecraft", "a file where the game directory goes");
    write_file(instances_dir() / "Odd" / "options.txt", "x");
    put_meta("Good", record(version("Good")));
    net_test::LogCapture log(TARGET);
    InstanceStorage store = load();
    EXPECT_EQ(names_of(store.instances), std::vector<std::string>{"Good"});
    EXPECT_EQ(read_file(instances_dir() / "Odd" / "options.txt"), "x");
    EXPECT_EQ(log.texts(spdlog::level::warn).size(), 1u);
}

TEST_F(InstanceStoreTest, ModpacksDirectoryBecomesInstances) {
    // The fixture starts with an instances directory. It has to be absent here for the old one to
    // take its place.
    fs::remove_all(instances_dir());
    const fs::path legacy = launcher_dir() / "modpacks";
    test_support::write_file(legacy / "P" / "meta.json",
                             write_local_instance(record(version("P"))));
    InstanceStorage store = load();
    EXPECT_EQ(names_of(store.instances), std::vector<std::string>{"P"});
    // The old directory is gone and the record lies under the new path, so this is a move and not
    // a copy.
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::exists(meta("P")));
}

// ---- local_instances.json ---------------------------------------------------

class LegacyMigrationTest : public InstanceStoreTest {
  protected:
    fs::path legacy() const { return launcher_dir() / "local_instances.json"; }
    // Joins the records into a JSON array by hand, with a comma before each but the first.
    void put_legacy(const std::vector<LocalInstance>& records) {
        std::string text = "[";
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (i) text += ',';
            text += write_local_instance(records[i]);
        }
        write_file(legacy(), text + "]\n");
    }
};

TEST_F(LegacyMigrationTest, RecordsAreWrittenWithTheDefaultManifestAndTheFileGoes) {
    // This record names another manifest, while the next one names none. Both are expected to end
    // up with the default URL.
    LocalInstance a =
        record(version("A"), InstanceStatus::UpToDate, "https://other.example/m.json");
    LocalInstance b = record(version("b-id", "B"));
    put_legacy({a, b});
    // Neither a directory without meta.json nor one with a broken file yields a record, so the
    // store still counts as empty and the old file is taken over.
    fs::create_directories(instances_dir() / "NoMeta");  // directories without a record
    write_file(meta("Broken"), "{");

    net_test::LogCapture log(TARGET);
    InstanceStorage store = load();
    a.manifest_url = b.manifest_url = provide_default_version_manifest_url();
    // Compared without sorting: the records of the old file come in the order of its array.
    EXPECT_EQ(store.instances, (std::vector<LocalInstance>{a, b}));  // statuses kept
    EXPECT_EQ(read_file(meta("A")), write_local_instance(a));
    EXPECT_EQ(read_file(meta("B")), write_local_instance(b));
    EXPECT_FALSE(fs::exists(legacy()));
    EXPECT_TRUE(log.records().empty());
    // Taken over once: the next load reads the meta.json files, in listing order.
    auto again = load().instances;
    // Sorting by name puts "A" before "B", the order that the first load gave.
    std::sort(again.begin(), again.end(),
              [](const auto& x, const auto& y) { return x.get_name() < y.get_name(); });
    EXPECT_EQ(again, store.instances);
}

TEST_F(LegacyMigrationTest, NotTouchedWhileAnyRecordLoads) {
    // A single record that loads is enough to rule out the takeover. Otherwise old entries could
    // come back beside newer ones.
    put_meta("Loaded", record(version("Loaded")));
    put_legacy({record(version("Legacy"))});
    const std::string before = read_file(legacy());
    InstanceStorage store = load();
    EXPECT_EQ(names_of(store.instances), std::vector<std::string>{"Loaded"});
    EXPECT_EQ(read_file(legacy()), before);
    EXPECT_FALSE(fs::exists(instances_dir() / "Legacy"));
}

TEST_F(LegacyMigrationTest, EmptyArrayRemovesTheFile) {
    // An empty array is valid and leaves nothing to write, so the file is dropped as done with.
    // The spaces check that the content is parsed and not compared as text.
    write_file(legacy(), " [ ] ");
    EXPECT_TRUE(load().instances.empty());
    EXPECT_FALSE(fs::exists(legacy()));
}

TEST_F(LegacyMigrationTest, UnusableFileStaysAndIsLogged) {
    struct Case {
        std::string text;  // empty: a directory stands where the file should be
        std::string warning;
    };
    // The first case fails on reading and the others on parsing: a record without its fields, text
    // after the array and a map in place of the array.
    const std::vector<Case> cases = {
        {"", "Failed to read legacy local_instances.json, skipping migration: "},
        {"[{}]",
         "Failed to parse legacy local_instances.json, skipping migration: missing field "
         "`version_info`"},
        {"[] []", "Failed to parse legacy local_instances.json, skipping migration: syntax error"},
        {R"({"a": 1})",
         "Failed to parse legacy local_instances.json, skipping migration: invalid "
         "type: a map, expected a sequence"},
    };
    for (const Case& c : cases) {
        // The case before leaves a directory or a file at this path, and either one has to go
        // before the next is made.
        fs::remove_all(legacy());
        if (c.text.empty())
            fs::create_directories(legacy());
        else
            write_file(legacy(), c.text);
        net_test::LogCapture log(TARGET);
        EXPECT_TRUE(load().instances.empty());
        const auto warnings = log.texts(spdlog::level::warn);
        ASSERT_EQ(warnings.size(), 1u) << c.text;
        EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
        // The file is kept because its records exist nowhere else.
        EXPECT_TRUE(fs::exists(legacy()));
        if (!c.text.empty()) {
            EXPECT_EQ(read_file(legacy()), c.text);
        }
    }
}

TEST_F(LegacyMigrationTest, FileStaysWhenARecordCouldNotBeWritten) {
    LocalInstance good = record(version("Good"));
    LocalInstance dotdot = record(version("x", ".."));
    LocalInstance blocked = record(version("Blocked"));
    // The first record can be written. The second has a name that is no path component, and the
    // third finds a directory in its way.
    put_legacy({good, dotdot, blocked});
    fs::create_directories(meta("Blocked"));  // a directory where the file should be

    net_test::LogCapture log(TARGET);
    InstanceStorage store = load();
    // All three are usable in this session, although two of them have no file.
    EXPECT_EQ(names_of(store.instances), (std::vector<std::string>{"Good", "..", "Blocked"}));
    EXPECT_EQ(read_file(meta("Good")), write_local_instance(store.instances[0]));
    // Removing the old file now would lose the two unwritten records at the next start.
    EXPECT_TRUE(fs::exists(legacy()));
    const auto warnings = log.texts(spdlog::level::warn);
    // Two warnings for the failed records, in array order, and a last one saying that the file is
    // kept.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_TRUE(warnings[0].starts_with("Failed to write per-instance meta for ..: "))
        << warnings[0];
    EXPECT_NE(warnings[0].find("InvalidPathComponent"), std::string::npos) << warnings[0];
    EXPECT_TRUE(warnings[1].starts_with("Failed to write per-instance meta for Blocked: "))
        << warnings[1];
    EXPECT_TRUE(warnings[2].starts_with("Keeping legacy local_instances.json")) << warnings[2];
    // Nothing was made outside the instances directory for "..".
    EXPECT_EQ(tree(instances_dir()),
              (std::set<std::string>{"Good/", "Good/meta.json", "Blocked/", "Blocked/meta.json/"}));
}

TEST_F(InstanceStoreTest, LoadFailsOnlyWhenTheInstancesDirectoryCannotBeMade) {
    fs::remove_all(instances_dir());
    // A file at this path keeps the directory from being made. This is a failure of the store as a
    // whole, unlike a bad record, which is skipped.
    write_file(instances_dir(), "a file where the directory goes");
    auto store = InstanceStorage::load(config());
    ASSERT_FALSE(store);
    // chain() is searched because the message may be wrapped in further context.
    EXPECT_NE(store.error().chain().find("Failed to create directory"), std::string::npos)
        << store.error().debug();
    // The file in the way is not removed to make room.
    EXPECT_EQ(read_file(instances_dir()), "a file where the directory goes");
}
