// The game launch: the planned command line (tables), and real launches of a tiny
// Java program of ours standing in for the game.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>

#include "launcher/launcher/launch.hpp"
#include "shared/base/process.hpp"
#include "support/fake_java.hpp"
#include "support/net_test_support.hpp"
#include "support/required_tools.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace launcher::launcher::launch;
using launcher::auth::AuthData;
using launcher::config::Config;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// The ids are repeated as literal text in the JSON documents below, in "id" and "inheritsFrom",
// and put() also uses them as directory and file names. A change here must be made in those
// strings too.
const std::string ROOT_ID = "test-root";
const std::string OWN_ID = "custom-root";
// Tests search whole log texts for this value, so it has to stay a string that nothing else in a
// launch would contain.
const std::string TOKEN = "secret-token-123";

// The field is spliced in as raw text between "mainClass" and "assetIndex", so it must be empty or
// a complete member with its trailing comma, such as "javaVersion": {"majorVersion": 17}, with the
// comma. The natives-only library has classifiers but no main jar; Instance creates no file for
// it, and a plan must still succeed.
std::string root_json(const std::string& java_version_field) {
    return R"({"id": "test-root", "mainClass": "net.minecraft.client.main.Main",)" +
           java_version_field + R"(
  "assetIndex": {"id": "5", "sha1": "00", "url": "http://127.0.0.1:1/5.json"},
  "arguments": {
    "jvm": [
      {"rules": [{"action": "allow", "os": {"name": "osx"}}], "value": ["-XstartOnFirstThread"]},
      {"rules": [{"action": "allow", "os": {"name": "linux"}}], "value": ["-Dlinux-only"]},
      "-Djava.library.path=${natives_directory}", "-cp", "${classpath}"
    ],
    "game": [
      "--username", "${auth_player_name}", "--uuid", "${auth_uuid}",
      "--accessToken", "${auth_access_token}", "--userType", "${user_type}",
      "--version", "${version_name}", "--assetIndex", "${assets_index_name}",
      "--ids", "${clientid}|${auth_xuid}|${user_properties}|${newer_key}",
      {"rules": [{"action": "allow", "features": {"has_custom_resolution": true}}],
       "value": ["--width", "${resolution_width}", "--height", "${resolution_height}"]},
      {"rules": [{"action": "allow", "features": {"is_demo_user": true}}], "value": "--demo"}
    ]
  },
  "libraries": [
    {"name": "org.example:liba:1.0"},
    {"name": "org.example:natives-only:1.0",
     "downloads": {"classifiers": {"natives-macos": {"sha1": "00", "url": "http://127.0.0.1:1/n.jar"}}}}
  ]})";
}

// The child repeats liba, which the root also lists, so a merged classpath has a duplicate to
// drop. It also replaces the main class and adds one game argument, which makes the merge order
// visible.
const std::string OWN_JSON =
    R"({"id": "custom-root", "inheritsFrom": "test-root", "mainClass": "Main",
  "arguments": {"game": ["--extra"], "jvm": []},
  "libraries": [{"name": "org.example:libb:2.0"}, {"name": "org.example:liba:1.0"}]})";

// A launcher directory with the two-version chain, its library files and client jar.
struct Instance {
    TempDir dir;
    Config config = Config::defaults();
    CompleteVersionMetadata metadata;
    LaunchDirs dirs;

    // A non-empty root replaces the generated document entirely, and java_field is then ignored.
    // Both JSON files must be on disk before read_local, because the child names its parent by id.
    // The checks are EXPECT because gtest's fatal assertions cannot be used in a constructor.
    explicit Instance(const std::string& java_field = R"( "javaVersion": {"majorVersion": 17},)",
                      std::string root = {}) {
        config.data_dir = dir.path().string();
        put(ROOT_ID, root.empty() ? root_json(java_field) : root);
        put(OWN_ID, OWN_JSON);
        launcher::version::complete_version_metadata::VersionInfo info;
        info.id = OWN_ID;
        info.url = "http://127.0.0.1:1/x.json";
        info.sha1 = std::string(40, '0');
        auto m = CompleteVersionMetadata::read_local(dir.path(), info);
        EXPECT_TRUE(m) << m.error().debug();
        metadata = std::move(*m);
        // This name, not the version id, is the key for java_paths and xmx below, and it appears
        // in the error and warning texts the tests compare.
        metadata.name = "My Pack";
        auto d = prepare_dirs(metadata, config);
        EXPECT_TRUE(d) << d.error().debug();
        dirs = *d;
        // liba() and libb() build on dirs.libraries_dir, so these writes have to follow the
        // assignment of dirs. The contents are not real jars; planning only needs the files to
        // exist.
        write_file(liba(), "a");
        write_file(libb(), "b");
        write_file(dirs.client_jar, "client");
        config.java_paths["My Pack"] = "/usr/bin/java";
        config.xmx["My Pack"] = "1024M";
    }
    // Calling this again for the same id rewrites the file, but metadata already loaded into the
    // instance does not change until it is read again.
    void put(const std::string& id, const std::string& text) const {
        fs::create_directories(dir.path() / "versions" / id);
        write_file(dir.path() / "versions" / id / (id + ".json"), text);
    }
    // The path follows the Maven layout: the dots of the group become directories, so
    // org.example:liba:1.0 gives org/example/liba/1.0/liba-1.0.jar.
    fs::path liba() const { return dirs.libraries_dir / "org/example/liba/1.0/liba-1.0.jar"; }
    fs::path libb() const { return dirs.libraries_dir / "org/example/libb/2.0/libb-2.0.jar"; }
};

// The uuid is written with dashes on purpose: the game must receive it without them, 32 characters
// instead of 36.
AuthData account(std::string name = "Steve") {
    AuthData a;
    a.access_token = TOKEN;
    a.user_info.uuid = "12345678-1234-1234-1234-123456789abc";
    a.user_info.username = std::move(name);
    return a;
}

// Looks only at the first occurrence of the flag. A flag that is missing or stands last yields
// "<absent>", so a comparison fails with readable text instead of reading past the end.
std::string value_after(const std::vector<std::string>& args, const std::string& flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    return it != args.end() && it + 1 != args.end() ? *(it + 1) : "<absent>";
}

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TEST(LaunchPlan, CommandLineFromMetadata) {
    Instance inst;
    auto plan = plan_launch(inst.metadata, inst.config, account(), false, std::nullopt, inst.dirs);
    ASSERT_TRUE(plan) << plan.error().debug();
    const auto& jvm = plan->jvm_args;
    // G1 set for 17, then the fixed flags; the osx-only flag kept, the linux one not.
    ASSERT_GE(jvm.size(), 13u);
    EXPECT_EQ(jvm[0], "-XX:+UnlockExperimentalVMOptions");
    // The G1 set fills indexes 0 to 8, so the fixed flags start at 9 and end before 13; the size
    // check above keeps these iterators in range. 1024M comes from config.xmx.
    EXPECT_EQ(std::vector<std::string>(jvm.begin() + 9, jvm.begin() + 13),
              (std::vector<std::string>{"-Xms512M", "-Xmx1024M", "-Duser.language=en",
                                        "-Dfile.encoding=UTF-8"}));
    // Neither expectation depends on the host, so the rules are evaluated as for osx even when the
    // test runs on Linux. That is why the real launches further down need a root without this
    // flag.
    EXPECT_TRUE(has(jvm, "-XstartOnFirstThread"));
    EXPECT_FALSE(has(jvm, "-Dlinux-only"));
    // Own version's libraries first, a duplicate once, the client jar last.
    EXPECT_EQ(value_after(jvm, "-cp"), inst.libb().string() + ":" + inst.liba().string() + ":" +
                                           inst.dirs.client_jar.string());
    EXPECT_TRUE(has(jvm, "-Djava.library.path=" + inst.dirs.natives_dir.string()));

    const auto& game = plan->game_args;
    EXPECT_EQ(value_after(game, "--username"), "Steve");
    EXPECT_EQ(value_after(game, "--uuid"), "12345678123412341234123456789abc");
    EXPECT_EQ(value_after(game, "--accessToken"), TOKEN);
    EXPECT_EQ(value_after(game, "--userType"), "offline");
    EXPECT_EQ(value_after(game, "--version"), OWN_ID);
    EXPECT_EQ(value_after(game, "--assetIndex"), "5");
    // Four cases in one argument: the client id and xuid become empty, the user properties become
    // an empty JSON object, and a placeholder the table does not know stays as written.
    EXPECT_EQ(value_after(game, "--ids"), "||{}|${newer_key}");
    // The size arguments sit behind the has_custom_resolution rule, so their presence shows that
    // feature counts as on, while the missing --demo shows is_demo_user counts as off.
    EXPECT_EQ(value_after(game, "--width"), "925");
    EXPECT_EQ(value_after(game, "--height"), "530");
    EXPECT_FALSE(has(game, "--demo"));
    // Game arguments of the child are appended after those of the root, so the child's single
    // argument must be the last one.
    EXPECT_EQ(game.back(), "--extra");
    EXPECT_EQ(plan->main_class, "Main");
    EXPECT_EQ(plan->cwd, inst.dirs.game_dir);
    EXPECT_EQ(plan->java, fs::path("/usr/bin/java"));
}

TEST(LaunchPlan, SubstitutionIsOnePassLeftToRight) {
    // Two values look like placeholders themselves. Replacing key after key over the whole string
    // could turn "${auth_player_name}" into "${auth_access_token}" and then into "TOKEN", putting
    // the token where the player's name belongs.
    const SubstitutionTable table{{"auth_player_name", "${auth_access_token}"},
                                  {"auth_access_token", "TOKEN"},
                                  {"game_directory", "/g/${version_name}"},
                                  {"version_name", "1.20"}};
    struct Case {
        std::string in, out;
    } cases[] = {
        {"${auth_player_name}", "${auth_access_token}"},  // a value is never expanded again
        {"${game_directory}/x", "/g/${version_name}/x"},
        {"${unknown}${version_name}", "${unknown}1.20"},
        {"a${version_name}b${version_name}", "a1.20b1.20"},
        {"${version_name", "${version_name"},
        {"${${version_name}}", "${1.20}"},
        {"$${version_name}}", "$1.20}"},
        {"", ""},
    };
    // In "${${version_name}}" only the inner placeholder is known, so the outer "${" and the last
    // "}" remain as text and the result is "${1.20}", which is not looked up again. An unclosed
    // "${version_name" is copied unchanged.
    for (const auto& c : cases) EXPECT_EQ(substitute(c.in, table), c.out) << c.in;
}

TEST(LaunchPlan, GcFlagsByJavaMajor) {
    const auto g1 = gc_flags(8);
    // Other checks rely on this count: the command line test expects the fixed flags at index 9,
    // and the end of this test compares the first nine arguments. Adding or removing a G1 flag
    // means changing them together.
    ASSERT_EQ(g1.size(), 9u);
    EXPECT_EQ(g1[1], "-XX:+UseG1GC");
    // Java 21 and 22 need the extra flag to get generational ZGC; from 23 on that mode is the
    // default, so the flag is dropped. The table below tests both sides of each border: 20 and 21,
    // 22 and 23.
    const std::vector<std::string> zgen{"-XX:+UseZGC", "-XX:+ZGenerational",
                                        "-XX:+UseStringDeduplication"};
    const std::vector<std::string> zgc{"-XX:+UseZGC", "-XX:+UseStringDeduplication"};
    struct Case {
        std::string text;
        unsigned major;
        std::vector<std::string> flags;
    } cases[] = {{"8", 8, g1},
                 {"17", 17, g1},
                 {"20", 20, g1},
                 {"21", 21, zgen},
                 {"22", 22, zgen},
                 {"23", 23, zgc},
                 {"25", 25, zgc},
                 {"+21", 21, zgen},
                 {"", 8, g1},
                 {"17a", 8, g1},
                 {"-21", 8, g1},
                 {" 21", 8, g1},
                 {"99999999999999999999", 8, g1}};
    for (const auto& c : cases) {
        // The whole text has to be a number, with a leading plus allowed. Trailing letters, a
        // minus, a leading space, an empty text or a value too large for the type all fall back to
        // 8, so "17a" does not count as 17.
        EXPECT_EQ(parse_java_major(c.text), c.major) << c.text;
        EXPECT_EQ(gc_flags(parse_java_major(c.text)), c.flags) << c.text;
    }
    // A root without javaVersion counts as 8.
    Instance inst("");
    auto plan = plan_launch(inst.metadata, inst.config, account(), false, std::nullopt, inst.dirs);
    ASSERT_TRUE(plan);
    EXPECT_EQ(std::vector<std::string>(plan->jvm_args.begin(), plan->jvm_args.begin() + 9), g1);
}

TEST(LaunchPlan, AgentOnlyOnlineWithUrl) {
    const std::string url = "https://auth.example/api";
    struct Case {
        bool online;
        std::optional<std::string> agent_url;
        bool agent;
        std::string user_type;
    } cases[] = {{true, url, true, "mojang"},
                 {false, url, false, "offline"},
                 {true, std::nullopt, false, "mojang"}};
    Instance inst;
    // Instance does not create this file, and a plan that wants the agent fails without it, as the
    // end of this test shows.
    write_file(inst.dirs.authlib_injector, "jar");
    for (const auto& c : cases) {
        auto plan =
            plan_launch(inst.metadata, inst.config, account(), c.online, c.agent_url, inst.dirs);
        ASSERT_TRUE(plan) << plan.error().debug();
        const std::string agent = "-javaagent:" + inst.dirs.authlib_injector.string() + "=" + url;
        // The agent has to precede even the garbage collector flags, hence the look at the first
        // element. The count after it catches an agent placed elsewhere or added twice.
        EXPECT_EQ(plan->jvm_args.front() == agent, c.agent) << c.online;
        EXPECT_EQ(std::count_if(plan->jvm_args.begin(), plan->jvm_args.end(),
                                [](const std::string& a) { return a.starts_with("-javaagent"); }),
                  c.agent ? 1 : 0);
        EXPECT_EQ(value_after(plan->game_args, "--userType"), c.user_type);
    }
    fs::remove(inst.dirs.authlib_injector);
    auto missing = plan_launch(inst.metadata, inst.config, account(), true, url, inst.dirs);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Missing authlib injector");
}

TEST(LaunchPlan, FailuresNameWhatIsMissing) {
    {
        Instance inst;
        // With both jars gone the error names libb, because libraries are checked in classpath
        // order, the child's first, and the first missing one ends the planning.
        fs::remove(inst.libb());
        fs::remove(inst.liba());
        auto plan = plan_launch(inst.metadata, inst.config, account(), false, {}, inst.dirs);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().display(), "Missing library " + inst.libb().string());
    }
    {
        Instance inst;
        // The client jar is checked like a classpath entry, so its absence is reported with the
        // same wording as a library's.
        fs::remove(inst.dirs.client_jar);
        auto plan = plan_launch(inst.metadata, inst.config, account(), false, {}, inst.dirs);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().display(), "Missing library " + inst.dirs.client_jar.string());
    }
    {
        Instance inst;
        inst.config.java_paths.clear();
        auto plan = plan_launch(inst.metadata, inst.config, account(), false, {}, inst.dirs);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().display(), "Java path for version My Pack not found");
        // The error also carries the typed LaunchError, so callers can tell the case apart without
        // parsing the display text.
        EXPECT_EQ(error_debug(*plan.error().get_if<LaunchError>()),
                  "JavaPathNotFound(\"My Pack\")");
    }
    {
        std::string root = root_json("");
        // Only the length of the second literal is used, so it must match the text in root_json
        // character for character. A difference in length would cut too little or too much and
        // leave broken JSON, and the test would no longer reach the asset index check.
        root.replace(
            root.find(R"("assetIndex")"),
            std::string(
                R"("assetIndex": {"id": "5", "sha1": "00", "url": "http://127.0.0.1:1/5.json"},)")
                .size(),
            "");
        Instance inst("", root);
        auto plan = plan_launch(inst.metadata, inst.config, account(), false, {}, inst.dirs);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().display(), "Missing asset index");
    }
}

TEST(LaunchPlan, MissingHeapSizeWarnsAndUses4096M) {
    // The capture must exist before plan_launch runs, since it can only count records logged
    // during its lifetime.
    net_test::LogCapture logs{std::string(LOG_TARGET)};
    Instance inst;
    inst.config.xmx.clear();
    auto plan = plan_launch(inst.metadata, inst.config, account(), false, {}, inst.dirs);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(has(plan->jvm_args, "-Xmx4096M"));
    EXPECT_EQ(logs.count(spdlog::level::warn, "No Xmx value found for version My Pack"), 1u);
}

TEST(LaunchPlan, DebugRecordsMaskTheToken) {
    LaunchPlan plan;
    plan.java = "/j/java";
    plan.jvm_args = {"-Dtok=" + TOKEN, "-Xmx1G"};
    plan.main_class = "Main";
    plan.game_args = {"--accessToken", TOKEN, "a\"b"};
    // The token is masked inside a longer argument as well as when it is the whole argument. The
    // mask is eight stars although the token has sixteen characters, so its length does not show
    // either. Quotes within an argument are escaped, which keeps the argument borders readable.
    auto records = debug_records(plan, TOKEN);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], "Launching java /j/java with arguments [\"-Dtok=********\", \"-Xmx1G\"]");
    EXPECT_EQ(records[1], "Main class: Main");
    EXPECT_EQ(records[2], "Game arguments: [\"--accessToken\", \"********\", \"a\\\"b\"]");
    // An empty token masks nothing.
    EXPECT_EQ(debug_records(plan, "")[2],
              "Game arguments: [\"--accessToken\", \"" + TOKEN + "\", \"a\\\"b\"]");
}

namespace {

// The stand-in game and the sign-in agent (support/java/Main.java and Agent.java), compiled
// with the build.
struct JavaFixture {
    // Both jars must exist for ok to become true. When the build does not define the directory
    // macro, the paths stay empty and ok stays false.
    fs::path game_jar, agent_jar;
    bool ok = false;

    JavaFixture() {
#ifdef VORN_JAVA_STANDINS_DIR
        game_jar = fs::path(VORN_JAVA_STANDINS_DIR) / "game.jar";
        agent_jar = fs::path(VORN_JAVA_STANDINS_DIR) / "agent.jar";
        ok = fs::is_regular_file(game_jar) && fs::is_regular_file(agent_jar);
#endif
    }
};

// The root without the macOS-only flag, which this Linux JVM rejects.
std::string linux_runnable_root() {
    std::string root = root_json(R"( "javaVersion": {"majorVersion": 17},)");
    const std::string flag =
        R"({"rules": [{"action": "allow", "os": {"name": "osx"}}], "value": ["-XstartOnFirstThread"]},)";
    // The flag text must equal the line in root_json exactly. If it is not found, erase gets a
    // position past the end and throws std::out_of_range, so a mismatch stops the test instead of
    // starting the JVM with the flag.
    root.erase(root.find(flag), flag.size());
    return root;
}

// The game's main class is Main from the client jar; the library jars are stubs.
struct GameInstance : Instance {
    explicit GameInstance(const JavaFixture& java) : Instance("", linux_runnable_root()) {
        // Overwrites the placeholder that Instance wrote as the client jar. The base constructor
        // has already run, so dirs is filled in by now.
        fs::copy_file(java.game_jar, dirs.client_jar, fs::copy_options::overwrite_existing);
        config.java_paths["My Pack"] = shared::process::find_executable("java")->string();
    }
    // Reads the log only after the wait, when the game has finished writing. A failed launch
    // returns an empty string, which then also fails the searches in the calling test.
    std::string run(const AuthData& auth, bool online, const ProviderFactory& factory,
                    int expect_code = 0) {
        auto child = launch(metadata, config, auth, online, factory);
        EXPECT_TRUE(child) << child.error().debug();
        if (!child) return {};
        auto status = child->wait({}, std::chrono::minutes(5));
        EXPECT_TRUE(status) << status.error().debug();
        if (status) {
            EXPECT_EQ(status->code(), expect_code);
        }
        return read_file(dirs.launch_log);
    }
};

// Only the URL and the name give useful answers; the sign-in methods fail, so a launch cannot
// depend on them succeeding.
struct UrlProvider : launcher::auth::AuthProvider {
    std::optional<std::string> url;
    explicit UrlProvider(std::optional<std::string> u) : url(std::move(u)) {}
    shared::Result<launcher::auth::AuthStep> authenticate(
        launcher::auth::auth_flow::AuthMessageProvider&, std::stop_token) override {
        return shared::fail("unused");
    }
    shared::Result<launcher::auth::AuthStep> refresh(std::string, std::stop_token) override {
        return shared::fail("unused");
    }
    shared::Result<launcher::auth::AuthStep> get_user_info(std::string_view,
                                                           std::stop_token) override {
        return shared::fail("unused");
    }
    std::optional<std::string> get_auth_url() const override { return url; }
    std::string get_name() const override { return "Test"; }
};

// The URL is copied into the closure, but calls is a plain pointer, so the counter has to outlive
// the factory. Each call builds a new provider and adds one, which lets tests prove when no
// provider was asked for.
ProviderFactory factory_for(std::optional<std::string> url, int* calls) {
    return [url,
            calls](const auto&) -> shared::Result<std::unique_ptr<launcher::auth::AuthProvider>> {
        ++*calls;
        return std::unique_ptr<launcher::auth::AuthProvider>(std::make_unique<UrlProvider>(url));
    };
}

}  // namespace

class LaunchRun : public test_support::TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        java_.emplace();
        VORN_REQUIRE_JAVA_STANDINS(java_->ok);
    }
    void TearDown() override {
        java_.reset();
        TempHome::TearDown();
    }
    const JavaFixture& java() const { return *java_; }

  private:
    // An optional, so that the fixture is built after TempHome::SetUp and destroyed before
    // TempHome::TearDown. java() may only be used between the two.
    std::optional<JavaFixture> java_;
};

TEST_F(LaunchRun, OfflineGameSeesItsArgumentsAndValuesStayValues) {
    GameInstance inst(java());
    int calls = 0;
    // A hostile nickname stays one argument, is never expanded and runs nothing.
    const std::string name = "$(touch pwned) ${auth_access_token} --demo";
    net_test::LogCapture logs{std::string(LOG_TARGET)};
    const std::string out = inst.run(account(name), false, factory_for("http://x", &calls));
    EXPECT_EQ(calls, 0);
    EXPECT_NE(out.find("ARG --username\nARG " + name + "\nARG --uuid\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ARG 12345678123412341234123456789abc\n"), std::string::npos);
    EXPECT_NE(out.find("ARG --width\nARG 925\nARG --height\nARG 530\n"), std::string::npos);
    EXPECT_NE(out.find("CP " + inst.libb().string() + ":" + inst.liba().string() + ":" +
                       inst.dirs.client_jar.string() + "\n"),
              std::string::npos);
    EXPECT_NE(out.find("DIR " + inst.dirs.game_dir.string() + "\n"), std::string::npos);
    EXPECT_NE(out.find("XMX "), std::string::npos);  // standard error lands in the log too
    EXPECT_EQ(out.find("AGENT"), std::string::npos);
    // The game runs with game_dir as its working directory, so a shell that expanded the name
    // there would have left the file in this place.
    EXPECT_FALSE(fs::exists(inst.dirs.game_dir / "pwned"));
    // Records in order, the token masked in each.
    auto debug = logs.texts(spdlog::level::debug);
    // An exact count: the capture starts after the instance is built, so it holds just the three
    // records of this one launch. The loop below covers every level, not only debug.
    ASSERT_EQ(debug.size(), 3u);
    EXPECT_TRUE(debug[0].starts_with("Launching java "));
    EXPECT_EQ(debug[1], "Main class: Main");
    EXPECT_TRUE(debug[2].starts_with("Game arguments: "));
    for (const auto& r : logs.records()) EXPECT_EQ(r.text.find(TOKEN), std::string::npos) << r.text;
}

TEST_F(LaunchRun, AgentFirstForOnlineAccountsWithAUrl) {
    GameInstance inst(java());
    fs::copy_file(java().agent_jar, inst.dirs.authlib_injector,
                  fs::copy_options::overwrite_existing);
    int calls = 0;
    inst.config.selected_instance_name = "My Pack";
    inst.config.auth_profiles["My Pack"] = {"elyby_id_secret", "Steve"};
    std::string out = inst.run(account(), true, factory_for("https://ely.example/api", &calls));
    EXPECT_EQ(calls, 1);
    // The JVM runs an agent's premain before the game's main, so the agent's line opens the log.
    // The URL in it arrived as the text after "=" in the -javaagent argument.
    EXPECT_TRUE(out.starts_with("AGENT https://ely.example/api\n")) << out;
    EXPECT_NE(out.find("ARG mojang\n"), std::string::npos);
    // Microsoft-like: online, no URL, no agent.
    out = inst.run(account(), true, factory_for(std::nullopt, &calls));
    EXPECT_EQ(out.find("AGENT"), std::string::npos);
    // Offline: no provider asked.
    out = inst.run(account(), false, factory_for("https://ely.example/api", &calls));
    // The first two launches each asked the factory once, the second learning that there is no
    // URL; the offline one adds nothing, so the count stays at 2.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(out.find("AGENT"), std::string::npos);
}

TEST_F(LaunchRun, ExitCodeReportedAndLogHoldsOnlyTheLatestRun) {
    GameInstance inst(java());
    int calls = 0;
    // Rewrites the file only. The metadata in memory still holds the old arguments, so the first
    // run exits with 0 and the new exit code takes effect after the reread below.
    inst.put(OWN_ID, R"({"id": "custom-root", "inheritsFrom": "test-root", "mainClass": "Main",
      "arguments": {"game": ["--exit-code", "3"], "jvm": []},
      "libraries": [{"name": "org.example:libb:2.0"}, {"name": "org.example:liba:1.0"}]})");
    const std::string first = inst.run(account("first-run"), false, factory_for({}, &calls));
    EXPECT_NE(first.find("first-run"), std::string::npos);
    auto reread = CompleteVersionMetadata::read_local(inst.dir.path(), [] {
        launcher::version::complete_version_metadata::VersionInfo i;
        i.id = OWN_ID;
        i.url = "http://127.0.0.1:1/x.json";
        i.sha1 = std::string(40, '0');
        return i;
    }());
    ASSERT_TRUE(reread);
    // Only the version chain is replaced. The name "My Pack" must survive, because the Java path
    // and heap size are looked up by it.
    inst.metadata.versions = reread->versions;
    const std::string second = inst.run(account("second-run"), false, factory_for({}, &calls), 3);
    // The log path is the same for both runs, so text left over from the first would show that the
    // second launch appended instead of starting the log afresh.
    EXPECT_EQ(second.find("first-run"), std::string::npos);
    EXPECT_NE(second.find("second-run"), std::string::npos);
}

#ifdef __linux__
// Ctrl+C in a terminal signals the whole foreground process group. The launcher here is
// a child that leads a group of its own, starts the game and signals its group as the
// terminal would: the launcher dies of it, the game runs on.
TEST(LaunchGroupDeathTest, CtrlCForTheLauncherDoesNotReachTheGame) {
    // The fast style forks and runs the statement directly, so the child shares inst and pid_file
    // with this process. The threadsafe style would run the test again from its start, with
    // another temporary directory, and the pid file would not be found here.
    GTEST_FLAG_SET(death_test_style, "fast");
    Instance inst;
    // A game that SIGINT's default action would end at once.
    const fs::path game = inst.dir.path() / "game.sh";
    // exec makes sleep take over the shell's process, so the recorded pid is the one that receives
    // the signals, with no shell left in between.
    test_support::write_script(game, "exec sleep 600");
    inst.config.java_paths["My Pack"] = game.string();
    const fs::path pid_file = inst.dir.path() / "game.pid";
    // The game, orphaned when its launcher dies, becomes a child of this process.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The child first leads its own group, so that kill(0, SIGINT) spares the test runner. It
    // writes the pid before the signal, because nothing runs after it. Exit codes tell failures
    // apart: 2 for setpgid, 3 for the launch, 4 for surviving the signal. Neither _exit nor death
    // by signal runs destructors, so the child's copy of inst does not clean up the directory this
    // process still uses.
    EXPECT_EXIT(
        {
            if (::setpgid(0, 0) != 0) ::_exit(2);
            auto child = launch(inst.metadata, inst.config, account(), false);
            if (!child) ::_exit(3);
            write_file(pid_file, std::to_string(child->pid()));
            child->detach();
            ::kill(0, SIGINT);
            ::_exit(4);
        },
        ::testing::KilledBySignal(SIGINT), "");
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    const pid_t pid = std::stoi(read_file(pid_file));
    // Whether SIGINT ends a process that keeps its default action is settled when it
    // is sent: a game it had reached would report SIGINT, not the SIGKILL sent now.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(raw));
    EXPECT_EQ(WTERMSIG(raw), SIGKILL) << "the game was ended by signal " << WTERMSIG(raw);
}
#endif
