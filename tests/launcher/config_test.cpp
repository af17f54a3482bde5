/*
 * Checks how the launcher's config.json is loaded, saved and changed, with real files under a
 * temporary home directory. Most tests plant a file or build a Config, go through load() or
 * save(), and then look at the result, the bytes on disk and the names left in the data directory.
 * A document that can be read but not used gives the defaults and is copied to a backup name,
 * whereas a file that cannot be read as text is an error. A save over an unusable file depends on
 * that copy, so the order of load and save matters in the backup tests.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "launcher/config/runtime_config.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_home.hpp"

using launcher::config::AuthProfile;
using launcher::config::Config;
namespace runtime_config = launcher::config::runtime_config;
using launcher::config::runtime_config::provide_default_version_manifest_url;
using launcher::lang::Lang;
using test_support::read_file;
using test_support::write_file;

namespace {

// The inside of a JSON object without its braces, so a test can append keys and close the object
// itself. The values equal the defaults, so a document of these keys alone compares equal to
// Config::defaults().
constexpr const char* kRequired =
    R"("java_paths": {}, "xmx": {}, "use_native_glfw": {}, "lang": "English",
       "hide_launcher_after_launch": true, "auth_profiles": {})";

// No path is passed to Config::load() or save(): they find the file through the home directory
// that the base class sets up, and config_file() names the same place.
class ConfigTest : public test_support::TempHome {
  protected:
    // A failed load is recorded as a test failure and the defaults are returned, so the caller
    // goes on without touching a missing value.
    static Config load() {
        auto c = Config::load();
        EXPECT_TRUE(c) << c.error().debug();
        return c ? std::move(*c) : Config::defaults();
    }
    std::filesystem::path config_file() const { return data_dir() / "config.json"; }
    // Overwrites config.json but leaves backups from earlier calls in place; several tests rely on
    // these piling up.
    Config load_text(const std::string& text) {
        write_file(config_file(), text);
        return load();
    }
};

// Moves each field except data_dir away from its default, so one that is lost in writing or
// reading makes the comparison fail.
Config sample() {
    Config c = Config::defaults();
    c.java_paths = {{"Pack", "/opt/java/bin/java"}};
    c.assets_dir = "/a/assets";
    // A name outside ASCII shows that map keys survive the round trip as UTF-8.
    c.xmx = {{"Pack", "4096M"}, {"Другая", "2048M"}};
    c.use_native_glfw = {{"Pack", true}};
    c.selected_instance_name = "Pack";
    c.lang = Lang::Russian;
    c.hide_launcher_after_launch = false;
    c.auth_profiles = {{"Pack", AuthProfile{"offline", "Steve"}}};
    c.extra_version_manifest_urls = {"https://example.org/m.json"};
    c.selected_version_manifest_url = "https://example.org/m.json";
    return c;
}

}  // namespace

TEST_F(ConfigTest, FirstStartGivesDefaultsAndWritesNothing) {
    Config c = load();
    EXPECT_EQ(c, Config::defaults());
    EXPECT_EQ(c.selected_version_manifest_url, provide_default_version_manifest_url());
    EXPECT_TRUE(c.hide_launcher_after_launch);
    EXPECT_EQ(c.lang, Lang::English);
    // Loading with no file present must not create one; it first appears with a save.
    EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(ConfigTest, SaveThenLoadRoundTrips) {
    ASSERT_TRUE(sample().save());
    EXPECT_EQ(load(), sample());
    // Nothing but config.json is left in the data directory.
    for (const auto& e : std::filesystem::directory_iterator(data_dir()))
        EXPECT_EQ(e.path().filename(), "config.json");
}

TEST_F(ConfigTest, WrittenFormIsPrettyInKeyOrder) {
    Config c = Config::defaults();
    c.auth_profiles = {{"i", AuthProfile{"microsoft", "Alex"}}};
    ASSERT_TRUE(c.save());
    // Compares the exact bytes: two-space indent, fixed key order, unset values written as null,
    // and no newline after the last brace.
    EXPECT_EQ(read_file(config_file()),
              "{\n"
              "  \"java_paths\": {},\n"
              "  \"assets_dir\": null,\n"
              "  \"data_dir\": null,\n"
              "  \"xmx\": {},\n"
              "  \"use_native_glfw\": {},\n"
              "  \"selected_instance_name\": null,\n"
              "  \"lang\": \"English\",\n"
              "  \"hide_launcher_after_launch\": true,\n"
              "  \"auth_profiles\": {\n"
              "    \"i\": {\n"
              "      \"auth_backend_id\": \"microsoft\",\n"
              "      \"username\": \"Alex\"\n"
              "    }\n"
              "  },\n"
              "  \"extra_version_manifest_urls\": [],\n"
              "  \"selected_version_manifest_url\": \"" +
                  provide_default_version_manifest_url() + "\"\n}");
}

// The chosen accounts' backend ids may hold an Ely.by client secret: the file, and a
// copy of an unusable one, are the user's alone whatever the umask lets through.
TEST_F(ConfigTest, TheFileAndItsCopiesArePrivate) {
    // With no mask, the permission bits seen below are those the launcher asked for. The mask
    // belongs to the whole process, so it is put back at the end.
    const mode_t old_umask = ::umask(0);
    // lstat looks at the entry itself and not at what a link leads to, and the mask 0777 drops the
    // file type bits.
    const auto mode_of = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    Config c = Config::defaults();
    c.auth_profiles = {{"i", AuthProfile{"elyby_vorn-client_SECRET", "Alex"}}};
    ASSERT_TRUE(c.save());
    EXPECT_EQ(mode_of(config_file()), 0600u);
    // An older file readable by all is replaced by a private one.
    std::filesystem::permissions(config_file(), std::filesystem::perms(0644));
    // The second save meets a file with mode 0644 and must not carry that mode over to the new
    // one.
    ASSERT_TRUE(c.save());
    EXPECT_EQ(mode_of(config_file()), 0600u);
    EXPECT_EQ(load(), c);

    // The unusable file is readable by all, so a backup that copied its mode along with its bytes
    // would fail the check below.
    write_file(config_file(), "not json with SECRET");
    std::filesystem::permissions(config_file(), std::filesystem::perms(0644));
    (void)load();
    EXPECT_EQ(read_file(data_dir() / "config.json.bak"), "not json with SECRET");
    EXPECT_EQ(mode_of(data_dir() / "config.json.bak"), 0600u);
    ::umask(old_umask);
}

TEST_F(ConfigTest, OptionalKeysMayBeAbsentOrNull) {
    Config absent = load_text(std::string("{") + kRequired + "}");
    // Null counts as absent for these three keys, and an unknown key is skipped whatever is nested
    // in it.
    Config nulls =
        load_text(std::string("{") + kRequired +
                  R"(, "assets_dir": null, "data_dir": null, "selected_instance_name": null,
                                 "unknown": [1, {"x": 2}]})");
    EXPECT_EQ(absent, Config::defaults());
    EXPECT_EQ(nulls, Config::defaults());
}

TEST_F(ConfigTest, UnusableDocumentsFallBackToDefaultsAndAreKeptAside) {
    // The texts differ from one another on purpose, because equal bytes would share one backup and
    // upset the numbering below. Besides broken syntax they cover missing keys, a repeated key,
    // wrong letter case, wrong types, and null where a list or an address is required.
    const std::string cases[] = {
        "{}",
        "not json",
        std::string("{") + kRequired + "} trailing",
        R"({"java_paths": {}, "xmx": {}, "use_native_glfw": {}, "lang": "English", "auth_profiles": {}})",
        std::string("{") + kRequired + R"(, "lang": "Russian"})",  // repeated top-level key
        R"({"java_paths": {}, "xmx": {}, "use_native_glfw": {}, "lang": "english",
            "hide_launcher_after_launch": true, "auth_profiles": {}})",
        R"({"java_paths": {}, "xmx": {}, "use_native_glfw": {}, "lang": "English",
            "hide_launcher_after_launch": "true", "auth_profiles": {}})",
        R"({"java_paths": {}, "xmx": {}, "use_native_glfw": {}, "lang": "English",
            "hide_launcher_after_launch": 1, "auth_profiles": {}})",
        std::string("{") + kRequired + R"(, "extra_version_manifest_urls": null})",
        std::string("{") + kRequired + R"(, "selected_version_manifest_url": null})",
        R"({"java_paths": {}, "xmx": {}, "use_native_glfw": {}, "lang": "English",
            "hide_launcher_after_launch": true, "auth_profiles": {"i": {"username": "x"}}})",
    };
    // Follows the numbering of the backups: the first copy has no number and the eleventh is
    // config.json.bak.10. MAX_CONFIG_BACKUPS therefore has to allow at least eleven names.
    int n = 0;
    for (const auto& text : cases) {
        EXPECT_EQ(load_text(text), Config::defaults()) << text;
        EXPECT_EQ(read_file(config_file()), text) << "the file itself is left alone";
        // Each copy gets a fresh name; earlier copies stay.
        const std::string backup =
            n == 0 ? "config.json.bak" : fmt::format("config.json.bak.{}", n);
        EXPECT_EQ(read_file(data_dir() / backup), text);
        ++n;
    }
    // The first copy still holds the first text after ten more were made, so later backups did not
    // rotate or overwrite it.
    EXPECT_EQ(read_file(data_dir() / "config.json.bak"), cases[0]);
}

TEST_F(ConfigTest, AnUnusableFileIsBackedUpOnceAcrossStarts) {
    // Names instead of a count, so a failure shows which copy was extra or missing.
    const auto backups = [&] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(data_dir()))
            if (e.path().filename() != "config.json") names.insert(e.path().filename());
        return names;
    };
    // The same bytes three times over must find the copy from the first start, or each start would
    // use up one more backup name.
    for (int start = 0; start < 3; ++start) EXPECT_EQ(load_text("not json"), Config::defaults());
    EXPECT_EQ(backups(), (std::set<std::string>{"config.json.bak"}));
    // Other bytes get a copy of their own; the first bytes again find theirs.
    load_text("{}");
    // "not json" already lies in .bak and "{}" in .bak.1, so these two loads add nothing. All
    // existing copies are searched, not just the latest.
    load_text("not json");
    load_text("{}");
    EXPECT_EQ(backups(), (std::set<std::string>{"config.json.bak", "config.json.bak.1"}));
    EXPECT_EQ(read_file(data_dir() / "config.json.bak"), "not json");
    EXPECT_EQ(read_file(data_dir() / "config.json.bak.1"), "{}");
    // A link to the same bytes is no copy of ours: it may change under us.
    const std::filesystem::path outside = home() / "outside.txt";
    // The link at .bak.2 leads to the very bytes about to be loaded. It must not count as their
    // copy, so a real one goes to .bak.3.
    write_file(outside, "[1]");
    std::filesystem::create_symlink(outside, data_dir() / "config.json.bak.2");
    load_text("[1]");
    EXPECT_EQ(read_file(data_dir() / "config.json.bak.3"), "[1]");
    // This time a regular file with the same bytes exists, so no .bak.4 appears.
    load_text("[1]");
    // The four are .bak, .bak.1, the link at .bak.2 and .bak.3.
    EXPECT_EQ(backups().size(), 4u);
}

TEST_F(ConfigTest, BackupIsNeverWrittenThroughALink) {
    const std::filesystem::path outside = home() / "outside.txt";
    write_file(outside, "not the launcher's");
    std::filesystem::create_directories(data_dir());
    // The link sits at the first name to be tried. Writing through it would overwrite the file
    // outside, so the backup has to move on to .bak.1.
    std::filesystem::create_symlink(outside, data_dir() / "config.json.bak");
    EXPECT_EQ(load_text("{}"), Config::defaults());
    EXPECT_EQ(read_file(outside), "not the launcher's");
    EXPECT_EQ(read_file(data_dir() / "config.json.bak.1"), "{}");
    // A copy was made, so the next save may replace the unusable file.
    Config c = Config::load().value();
    EXPECT_TRUE(c.save());
    EXPECT_EQ(read_file(config_file()), runtime_config::serialize_config(c));
}

TEST_F(ConfigTest, WithoutABackupTheUnusableFileIsNotSavedOver) {
    std::filesystem::create_directories(data_dir());
    // Every backup name is taken by something that cannot be replaced.
    for (int n = 0; n < runtime_config::MAX_CONFIG_BACKUPS; ++n)
        std::filesystem::create_directories(
            data_dir() /
            (n == 0 ? std::string("config.json.bak") : fmt::format("config.json.bak.{}", n)));
    // Has to exist before the load, since the warning is logged while the file is read.
    net_test::LogCapture log("launcher::config::runtime_config");
    // Valid JSON with required keys missing: unusable for the launcher, yet with contents the user
    // would lose if it were replaced.
    const std::string text = R"({"lang": "English", "my_settings": "precious"})";
    Config c = load_text(text);
    EXPECT_EQ(c, Config::defaults());
    const auto warnings = log.texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("no copy could be kept"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("kept a copy"), std::string::npos) << warnings[0];

    // Adding an address saves the configuration, which is refused here because the unusable file
    // has no copy. The change then reports a write error and the file stays as it was.
    auto saved = c.add_version_manifest_url("https://example.org/manifest.json");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), "Failed to write config file");
    EXPECT_EQ(read_file(config_file()), text) << "the user's file is still there";
}

TEST_F(ConfigTest, TypeErrorsSayWhereInTheFile) {
    net_test::LogCapture log("launcher::config::runtime_config");
    load_text(R"({"java_paths": {}, "xmx": {}, "use_native_glfw": {}, "lang": "English",
  "hide_launcher_after_launch": "yes", "auth_profiles": {}})");
    const auto warnings = log.texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("invalid type: a string, expected a boolean at line 2 column 37"),
              std::string::npos)
        << warnings[0];

    load_text(R"({"java_paths": {}, "xmx": {}, "use_native_glfw": {},
  "lang": "english", "hide_launcher_after_launch": true, "auth_profiles": {}})");
    // The capture keeps the first warning, so the new one is at index 1. Its column 19 is the
    // closing quote of "english", which starts at column 11.
    ASSERT_EQ(log.texts(spdlog::level::warn).size(), 2u);
    EXPECT_NE(log.texts(spdlog::level::warn)[1].find("at line 2 column 19"), std::string::npos)
        << log.texts(spdlog::level::warn)[1];
}

TEST_F(ConfigTest, RepeatedInstanceNamesInMapsKeepTheLater) {
    // A repeated key inside a map is accepted and the later value wins, while a repeated top-level
    // key makes the document unusable. The language and the hide setting differ from the defaults,
    // so a fallback would not go unnoticed.
    Config c = load_text(R"({"java_paths": {"a": "1", "a": "2"}, "xmx": {}, "use_native_glfw": {},
        "lang": "Russian", "hide_launcher_after_launch": false, "auth_profiles": {}})");
    EXPECT_EQ(c.java_paths.at("a"), "2");
    EXPECT_EQ(c.lang, Lang::Russian);
}

TEST_F(ConfigTest, InvalidUtf8OrUnreadableConfigIsAReadError) {
    // The byte 0xff cannot occur in UTF-8. Text that cannot be decoded is a read error and does
    // not fall back to the defaults as malformed JSON does.
    write_file(config_file(), "{\"java_paths\": \"\xff\"}");
    auto bad_text = Config::load();
    ASSERT_FALSE(bad_text);
    EXPECT_EQ(bad_text.error().display(), "Failed to read config file");

    // The file has to go first so that a directory can take its name.
    std::filesystem::remove(config_file());
    std::filesystem::create_directories(config_file());
    auto not_a_file = Config::load();
    ASSERT_FALSE(not_a_file);
    EXPECT_EQ(not_a_file.error().display(), "Failed to read config file");
}

// A FIFO with no writer would hold a plain open for reading forever, and a link may
// lead anywhere: neither is waited on or followed, and start-up ends with the reason.
TEST_F(ConfigTest, AFifoOrALinkAtConfigJsonIsRefusedWithoutWaitingOrFollowing) {
    namespace fs = std::filesystem;
    const fs::path target = home() / "elsewhere.json";
    const std::string elsewhere = runtime_config::serialize_config(sample());
    // Each case pairs a label for the trace with the action that plants the entry, run once the
    // data directory has been emptied.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(config_file().c_str(), 0600), 0); }},
        {"a link to a usable file",
         [&] {
             // The target is a valid configuration, so a load that followed the link would succeed
             // and be caught by the check for an error.
             write_file(target, elsewhere);
             fs::create_symlink(target, config_file());
         }},
        {"a link to nothing", [&] { fs::create_symlink(home() / "nothing.json", config_file()); }},
    };
    for (const auto& [what, plant] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(data_dir());
        fs::create_directories(data_dir());
        plant();
        // On a thread of its own, so a load that waits fails here instead of hanging the
        // suite; a writer opened on the FIFO lets such a load go.
        auto loaded = std::make_shared<std::promise<shared::Result<Config>>>();
        auto result = loaded->get_future();
        std::thread loader([loaded] { loaded->set_value(Config::load()); });
        if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "Config::load waited on config.json";
            // A load blocked on opening the FIFO goes on once a writer appears, and closing that
            // writer gives it end of file. O_NONBLOCK makes this open fail at once when no reader
            // is there, so the test itself cannot hang.
            const int writer = ::open(config_file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        // Joined before any assertion can return from the test, because destroying a thread that
        // is still joinable ends the process.
        loader.join();
        auto config = result.get();
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().display(), "Failed to read config file");
        // The outer message is the same as for other read failures, so the reason is looked for in
        // the chain of causes.
        EXPECT_NE(config.error().chain().find("is not a regular file"), std::string::npos)
            << config.error().chain();
        // Nothing was backed up, written or replaced.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(data_dir())) names.insert(e.path().filename());
        EXPECT_EQ(names, std::set<std::string>{"config.json"});
        // symlink_status does not follow links, so this shows that the planted entry itself is
        // still there and was not replaced by a regular file.
        EXPECT_NE(fs::symlink_status(config_file()).type(), fs::file_type::regular);
    }
    EXPECT_EQ(read_file(target), elsewhere);
}

TEST_F(ConfigTest, UnwritableConfigIsAWriteErrorAndTheCallerGoesOn) {
    // A directory that is not empty cannot be replaced by a file, so the save fails whatever the
    // user's permissions are.
    std::filesystem::create_directories(config_file() / "in-the-way");
    auto saved = Config::defaults().save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), "Failed to write config file");
    Config c = Config::defaults();
    c.selected_instance_name = "Pack";
    // The profile is stored before the save is tried. The result reports the failed write, yet the
    // choice holds for the rest of this run.
    EXPECT_FALSE(c.set_selected_auth_profile(AuthProfile{"offline", "Steve"}));
    EXPECT_EQ(c.get_selected_auth_profile()->username, "Steve") << "kept in memory";
}

TEST_F(ConfigTest, ManifestUrls) {
    Config c = Config::defaults();
    // Blank input and the default address count as success without a change, so neither leads to a
    // save.
    ASSERT_TRUE(c.add_version_manifest_url("   "));
    ASSERT_TRUE(c.add_version_manifest_url(provide_default_version_manifest_url()));
    EXPECT_FALSE(std::filesystem::exists(config_file())) << "nothing to add, nothing saved";

    // Trimming covers Unicode spaces as well as ASCII ones, which matters for addresses pasted
    // from a web page.
    ASSERT_TRUE(c.add_version_manifest_url(
        "\xc2\xa0 https://x.org/m.json\t\xe3\x80\x80"));  // NBSP, ideographic space
    EXPECT_EQ(c.extra_version_manifest_urls, std::vector<std::string>{"https://x.org/m.json"});
    EXPECT_EQ(load(), c);
    // With the file gone, its absence after the next call proves that adding a listed address does
    // not save.
    std::filesystem::remove(config_file());
    ASSERT_TRUE(c.add_version_manifest_url("https://x.org/m.json"));
    EXPECT_FALSE(std::filesystem::exists(config_file()));

    // Removing the address that is selected has to move the selection back to the default, or it
    // would name a manifest no longer in the list.
    c.selected_version_manifest_url = "https://x.org/m.json";
    ASSERT_TRUE(c.remove_version_manifest_url("https://x.org/m.json"));
    EXPECT_TRUE(c.extra_version_manifest_urls.empty());
    EXPECT_EQ(c.selected_version_manifest_url, provide_default_version_manifest_url());
    std::filesystem::remove(config_file());
    ASSERT_TRUE(c.remove_version_manifest_url("https://not-listed"));
    EXPECT_TRUE(std::filesystem::exists(config_file())) << "removal always saves";
}

TEST_F(ConfigTest, SelectedAuthProfile) {
    Config c = Config::defaults();
    // With no instance selected there is nothing to attach a profile to: setting and clearing both
    // succeed, change nothing and do not save.
    ASSERT_TRUE(c.set_selected_auth_profile(AuthProfile{"offline", "Steve"}));
    ASSERT_TRUE(c.clear_selected_auth_profile());
    EXPECT_TRUE(c.auth_profiles.empty());
    EXPECT_FALSE(std::filesystem::exists(config_file()));

    c.selected_instance_name = "Pack";
    EXPECT_EQ(c.get_selected_auth_profile(), nullptr);
    ASSERT_TRUE(c.set_selected_auth_profile(AuthProfile{"offline", "Steve"}));
    ASSERT_NE(c.get_selected_auth_profile(), nullptr);
    EXPECT_EQ(c.get_selected_auth_profile()->username, "Steve");
    // Reads the file again to show that setting a profile also saved it; the check after clearing
    // does the same for the removal.
    EXPECT_EQ(load().auth_profiles, c.auth_profiles);
    ASSERT_TRUE(c.clear_selected_auth_profile());
    EXPECT_EQ(c.get_selected_auth_profile(), nullptr);
    EXPECT_TRUE(load().auth_profiles.empty());
}

TEST_F(ConfigTest, LauncherAndAssetsDirectories) {
    Config c = Config::defaults();
    EXPECT_EQ(c.get_launcher_dir(), data_dir());
    EXPECT_EQ(c.get_assets_dir(), data_dir() / "assets");

    // Neither directory exists yet. get_launcher_dir() creates the whole path as it answers, which
    // is why the directory check comes after the call.
    c.data_dir = (home() / "moved" / "deep").string();
    EXPECT_EQ(c.get_launcher_dir(), home() / "moved" / "deep");
    EXPECT_TRUE(std::filesystem::is_directory(home() / "moved" / "deep"));
    // With no assets directory of its own set, the assets path follows the moved launcher
    // directory.
    EXPECT_EQ(c.get_assets_dir(), home() / "moved" / "deep" / "assets");
    ASSERT_TRUE(c.save());
    EXPECT_TRUE(std::filesystem::exists(config_file()))
        << "config.json stays in the data directory";

    // An explicit assets directory wins over data_dir and is used as it is, without "assets"
    // appended.
    c.assets_dir = (home() / "a").string();
    EXPECT_EQ(c.get_assets_dir(), home() / "a");
}
