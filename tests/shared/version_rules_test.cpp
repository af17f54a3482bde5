// Rule evaluation and argument lists.
#include <gtest/gtest.h>

#include "shared/version/version_metadata.hpp"
#include "support/fixtures.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using namespace shared::version::version_metadata;

namespace {

// ASSERT macros can't be used in a function that returns a value, so a failure is recorded with
// EXPECT and an empty list is returned, which rules_apply answers with false.
std::vector<Rule> rules_of(std::string_view json_rules) {
    auto r = json::from_str<std::vector<Rule>>(json_rules);
    EXPECT_TRUE(r) << json_rules << ": " << r.error().display();
    return r ? *r : std::vector<Rule>{};
}

using test_support::mojang_version;

// Uses the build's own TARGET_OS and TARGET_ARCH, so the lists expected below, with
// -XstartOnFirstThread and the osx rule, hold for a macOS target. Copying the views into strings
// lets the result outlive args, which matters where a test passes in a temporary.
std::vector<std::string> flatten(const std::vector<VariableArgument>& args) {
    std::vector<std::string> out;
    for (const auto& a : args)
        for (std::string_view s : a.get_matching_values(TARGET_OS, TARGET_ARCH))
            out.emplace_back(s);
    return out;
}

}  // namespace

// Without a matching allow the answer is false, and a matching disallow gives false whether it
// stands before or after the allow. A disallow for windows alone therefore still yields false on
// osx. An os name matches as the plain name or as name-arch, such as osx-x86_64, with case
// respected. A version pattern doesn't affect the result, and the action "Allow" changes nothing.
TEST(Rules, DecisionTable) {
    // Features are compared with fixed values: has_custom_resolution counts as true and
    // is_demo_user as false, and an empty map matches. In the last row the disallow asks for
    // is_demo_user true and so doesn't match, which leaves the decision to the allow after it.
    struct Case {
        const char* rules;
        const char* os;
        const char* arch;
        bool expected;
    } cases[] = {
        {R"([])", "osx", "x86_64", false},
        {R"([{"action": "allow"}])", "osx", "x86_64", true},
        {R"([{"action": "allow"}, {"action": "disallow", "os": {"name": "osx"}}])", "osx", "x86_64",
         false},
        {R"([{"action": "disallow", "os": {"name": "osx"}}, {"action": "allow"}])", "osx", "x86_64",
         false},
        {R"([{"action": "allow"}, {"action": "disallow", "os": {"name": "osx"}}])", "linux",
         "x86_64", true},
        {R"([{"action": "disallow", "os": {"name": "windows"}}])", "osx", "x86_64", false},
        {R"([{"action": "allow", "os": {"name": "osx-x86_64"}}])", "osx", "x86_64", true},
        {R"([{"action": "allow", "os": {"name": "osx-arm64"}}])", "osx", "x86_64", false},
        {R"([{"action": "allow", "os": {"name": "osx-"}}])", "osx", "x86_64", false},
        {R"([{"action": "allow", "os": {"name": "OSX"}}])", "osx", "x86_64", false},
        {R"([{"action": "allow", "os": {"arch": "x86"}}])", "osx", "x86_64", false},
        {R"([{"action": "allow", "os": {"arch": "x86_64", "name": "osx"}}])", "osx", "x86_64",
         true},
        {R"([{"action": "allow", "os": {"version": "^10\\."}}])", "osx", "x86_64", true},
        {R"([{"action": "Allow"}])", "osx", "x86_64", false},
        {R"([{"action": "allow"}, {"action": "Allow", "os": {"name": "windows"}}])", "osx",
         "x86_64", true},
        {R"([{"action": "allow", "features": {"has_custom_resolution": true}}])", "osx", "x86_64",
         true},
        {R"([{"action": "allow", "features": {"has_custom_resolution": false}}])", "osx", "x86_64",
         false},
        {R"([{"action": "allow", "features": {"is_demo_user": true}}])", "osx", "x86_64", false},
        {R"([{"action": "allow", "features": {"is_demo_user": false}}])", "osx", "x86_64", true},
        {R"([{"action": "allow", "features": {"is_demo_user": false,
             "has_custom_resolution": true}}])",
         "osx", "x86_64", true},
        {R"([{"action": "allow", "features": {}}])", "osx", "x86_64", true},
        {R"([{"action": "disallow", "features": {"is_demo_user": true}}, {"action": "allow"}])",
         "osx", "x86_64", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rules_apply(rules_of(c.rules), c.os, c.arch), c.expected)
            << c.rules << " on " << c.os << "/" << c.arch;
}

TEST(Rules, LibraryRulesAbsentOrEmpty) {
    Library lib;
    lib.name = "g:a:1";
    EXPECT_TRUE(lib.applies_to_os("osx", "x86_64"));
    // emplace() makes the list present but empty. Absent rules mean the library applies, while an
    // empty list holds no allow and so refuses it.
    lib.rules.emplace();
    EXPECT_FALSE(lib.applies_to_os("osx", "x86_64"));
    lib.rules = rules_of(R"([{"action": "allow", "os": {"name": "osx"}}])");
    EXPECT_TRUE(lib.applies_to_os("osx", "x86_64"));
    EXPECT_FALSE(lib.applies_to_os("linux", "x86_64"));
}

// Of the names tried, the exact texts arm64 and arm32 add a suffix. aarch64 and ARM64 aren't taken
// as other spellings, so callers must pass the short lower-case form.
TEST(Rules, ArchOsName) {
    EXPECT_EQ(get_arch_os_name("osx", "x86_64"), "osx");
    EXPECT_EQ(get_arch_os_name("osx", "arm64"), "osx-arm64");
    EXPECT_EQ(get_arch_os_name("linux", "arm32"), "linux-arm32");
    EXPECT_EQ(get_arch_os_name("osx", "aarch64"), "osx");
    EXPECT_EQ(get_arch_os_name("osx", "ARM64"), "osx");
}

TEST(Arguments, MatchingValues) {
    auto args = json::from_str<std::vector<VariableArgument>>(R"([
        "plain",
        {"value": "never", "rules": []},
        {"value": ["-a", "-b"], "rules": [{"action": "allow", "os": {"name": "osx"}}]},
        {"value": ["-w"], "rules": [{"action": "allow", "os": {"name": "windows"}}]},
        {"value": [], "rules": [{"action": "allow"}]},
        {"value": "one", "rules": [{"action": "allow"}]}])");
    ASSERT_TRUE(args) << args.error().display();
    // On osx the plain string passes without conditions, "never" has no rule to allow it, -a and
    // -b match, -w asks for windows, the empty list is allowed but adds nothing, and "one" is
    // allowed.
    EXPECT_EQ(flatten(*args), (std::vector<std::string>{"plain", "-a", "-b", "one"}));
    // Views into the argument, not copies.
    auto views = (*args)[0].get_matching_values("osx", "x86_64");
    // Equal pointers mean that the view points at the string inside args, so views must not be
    // used after the argument is changed or destroyed.
    EXPECT_EQ(views[0].data(), std::get<std::string>((*args)[0].value).data());
}

TEST(Arguments, ModernVersionsUseTheirArgumentLists) {
    for (const char* v : {"1.21.1", "1.20.1"}) {
        auto args = mojang_version(v).get_arguments();
        ASSERT_TRUE(args) << args.error().display();
        // Placeholders such as ${classpath} are still in place: choosing the arguments and filling
        // them in are separate steps.
        EXPECT_EQ(flatten(args->jvm),
                  (std::vector<std::string>{
                      "-XstartOnFirstThread", "-Djava.library.path=${natives_directory}",
                      "-Djna.tmpdir=${natives_directory}",
                      "-Dorg.lwjgl.system.SharedLibraryExtractPath=${natives_directory}",
                      "-Dio.netty.native.workdir=${natives_directory}",
                      "-Dminecraft.launcher.brand=${launcher_name}",
                      "-Dminecraft.launcher.version=${launcher_version}", "-cp", "${classpath}"}))
            << v;
        // --width and --height are present, in line with has_custom_resolution counting as true in
        // the decision table.
        EXPECT_EQ(flatten(args->game),
                  (std::vector<std::string>{
                      "--username",    "${auth_player_name}",  "--version",   "${version_name}",
                      "--gameDir",     "${game_directory}",    "--assetsDir", "${assets_root}",
                      "--assetIndex",  "${assets_index_name}", "--uuid",      "${auth_uuid}",
                      "--accessToken", "${auth_access_token}", "--clientId",  "${clientid}",
                      "--xuid",        "${auth_xuid}",         "--userType",  "${user_type}",
                      "--versionType", "${version_type}",      "--width",     "${resolution_width}",
                      "--height",      "${resolution_height}"}))
            << v;
    }
}

TEST(Arguments, LegacyVersionsSplitTheirStringAndGetFixedJvmArguments) {
    auto args = mojang_version("1.12.2").get_arguments();
    ASSERT_TRUE(args) << args.error().display();
    EXPECT_EQ(flatten(args->game),
              (std::vector<std::string>{"--username", "${auth_player_name}", "--version",
                                        "${version_name}", "--gameDir", "${game_directory}",
                                        "--assetsDir", "${assets_root}", "--assetIndex",
                                        "${assets_index_name}", "--uuid", "${auth_uuid}",
                                        "--accessToken", "${auth_access_token}", "--userType",
                                        "${user_type}", "--versionType", "${version_type}"}));
    const std::vector<std::string> legacy_jvm{
        "-Djava.library.path=${natives_directory}", "-Dminecraft.launcher.brand=${launcher_name}",
        "-Dminecraft.launcher.version=${launcher_version}", "-cp", "${classpath}"};
    EXPECT_EQ(flatten(args->jvm), legacy_jvm);
    // This compares the entries before their rules are applied, so those for other systems are
    // carried along until values are asked for.
    EXPECT_EQ(args->jvm, legacy_jvm_args());

    // The Windows-only entries come in the fixed order and give their strings there.
    const auto& all = legacy_jvm_args();
    ASSERT_EQ(all.size(), 7u);
    // flatten is tied to the build's target, so windows is asked for directly here. Seven entries
    // give eight strings, the three checked by position and five more, which works because one
    // entry may hold several strings.
    std::vector<std::string> on_windows;
    for (const auto& a : all)
        for (auto s : a.get_matching_values("windows", "x86_64")) on_windows.emplace_back(s);
    EXPECT_EQ(on_windows.at(0),
              "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe."
              "heapdump");
    EXPECT_EQ(on_windows.at(1), "-Dos.name=Windows 10");
    EXPECT_EQ(on_windows.at(2), "-Dos.version=10.0");
    EXPECT_EQ(on_windows.size(), 8u);
}

TEST(Arguments, LegacyStringSplitsAtAnyWhiteSpace) {
    VersionMetadata m;
    m.id = "x";
    // Besides space, tab and line feed, the text holds an ideographic space (e3 80 80), a no-break
    // space (c2 a0) and an em space (e2 80 83). Runs of white space and those at the ends yield no
    // empty arguments. The literal is split because a hex escape takes in the hex digits after it,
    // so \x80e or \xa0f would be read as one longer escape.
    m.minecraft_arguments =
        " \ta b  c\td\n\xe3\x80\x80"
        "e\xc2\xa0"
        "f\xe2\x80\x83g\xc3\xa9 ";
    auto args = m.get_arguments();
    ASSERT_TRUE(args);
    EXPECT_EQ(flatten(args->game),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g\xc3\xa9"}));

    m.minecraft_arguments = "";
    // A string that is present but empty gives an empty game list; the error below needs both
    // fields to be absent.
    EXPECT_TRUE(m.get_arguments()->game.empty());

    // Both present: the argument lists win.
    m.arguments = Arguments{{std::string("--g")}, {}};
    m.minecraft_arguments = "--legacy";
    EXPECT_EQ(flatten(m.get_arguments()->game), (std::vector<std::string>{"--g"}));
    // The fixed legacy JVM arguments aren't mixed in when the document has argument lists, even if
    // its jvm list is empty.
    EXPECT_TRUE(m.get_arguments()->jvm.empty());

    m.arguments.reset();
    m.minecraft_arguments.reset();
    auto none = m.get_arguments();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "Version x has neither arguments nor minecraftArguments");
}
