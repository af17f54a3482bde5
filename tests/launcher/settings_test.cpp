// The settings controls driven frame by frame, headless: the heap-size scale, the
// manifest URL rules, the language, and the Java path picker with a fake dialog and
// `java` stand-ins.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/app/launcher_app.hpp"
#include "launcher/app/settings.hpp"
#include "support/fake_java.hpp"
#include "support/fake_server.hpp"
#include "support/panel_harness.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::app::ManifestFetchStatus;
using launcher::app::ManifestState;
using launcher::app::SettingsState;
using launcher::app::settings::HeapScale;
using launcher::app::widgets::Kind;
using launcher::app::widgets::Recorded;
using launcher::config::Config;
using test_support::PanelHarness;
namespace widgets = launcher::app::widgets;

constexpr std::uint64_t KIB_16G = 16384ull * 1024;

std::string default_url() {
    return launcher::config::runtime_config::provide_default_version_manifest_url();
}

Config saved_config() {
    auto loaded = Config::load();
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : Config{};
}

TEST(HeapScaleTest, FractionsSizesAndTypedText) {
    const HeapScale gib16{KIB_16G};
    const HeapScale unknown{std::nullopt};
    struct Row {
        const HeapScale& scale;
        double fraction;
        const char* text;
    };
    for (const Row& row : std::vector<Row>{
             {gib16, 0.0, "512M"},
             {gib16, 1.0, "16384M"},
             // Between two multiples of 512 the nearer wins, half way going up.
             {gib16, gib16.fraction_of(4351), "4096M"},
             {gib16, gib16.fraction_of(4352), "4608M"},
             {gib16, gib16.fraction_of(8192), "8192M"},
             {unknown, 0.0, "512M"},
             {unknown, 1.0, "65536M"},
         })
        EXPECT_EQ(row.scale.text(row.fraction), row.text) << row.fraction;

    const double span = 15872;
    // Stored entries open unlimited; what is no number opens at 4096 MiB.
    EXPECT_DOUBLE_EQ(gib16.stored_fraction("8192M"), 7680 / span);
    EXPECT_DOUBLE_EQ(gib16.stored_fraction("+8192MM"), 7680 / span);
    EXPECT_DOUBLE_EQ(gib16.stored_fraction(std::nullopt), 3584 / span);
    EXPECT_DOUBLE_EQ(gib16.stored_fraction("8G"), 3584 / span);
    EXPECT_DOUBLE_EQ(gib16.stored_fraction("lots"), 3584 / span);
    EXPECT_DOUBLE_EQ(gib16.stored_fraction("32768M"), 32256 / span);
    EXPECT_DOUBLE_EQ(unknown.stored_fraction("8192M"), 7680.0 / 65024);

    // Typed text is read as a heap size, limited to the memory and to the slider.
    EXPECT_DOUBLE_EQ(gib16.typed_fraction("8G"), 7680 / span);
    EXPECT_DOUBLE_EQ(gib16.typed_fraction("6000m"), 5488 / span);
    EXPECT_DOUBLE_EQ(gib16.typed_fraction("64G"), 1.0);
    EXPECT_DOUBLE_EQ(gib16.typed_fraction("100"), 0.0);
    EXPECT_DOUBLE_EQ(gib16.typed_fraction("a lot"), 3584 / span);
    EXPECT_DOUBLE_EQ(unknown.typed_fraction("64G"), 1.0);
}

// The settings controls alone, drawn and acted on in the frame's order.
class SettingsTest : public test_support::TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        manifest.status = ManifestFetchStatus::fetched();
        config = Config::defaults();
        offline_url = "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/m.json";
        settings.heap_scale = HeapScale{KIB_16G};
        settings.choose_file = [this](std::string_view title) {
            ++dialogs;
            dialog_title = std::string(title);
            return shared::Result<std::optional<fs::path>>(chosen);
        };
        metadata.name = "A";
        metadata.versions.emplace_back();
        metadata.versions.back().java_version = shared::version::version_metadata::JavaVersion{17};
    }

    // The top bar and the instance row in windows of their own, as the main screen
    // has them.
    void draw() {
        launcher::app::panel::Context ctx{h.executor(), h.gui, config};
        widgets::begin_window("top_panel", "top_panel");
        settings.render_settings(config.lang, config, storage);
        widgets::end_window();
        (void)settings.apply_intents(ctx, manifest);  // no frame here to open the folder
        widgets::begin_window("card", "card");
        settings.render_instance_settings(config.lang, config, selected);
        widgets::end_window();
        settings.update_instance(ctx, selected);
    }
    std::vector<Recorded> frame() {
        return h.draw_only([this] { draw(); });
    }
    std::vector<Recorded> step() {
        return h.step([this] { draw(); });
    }
    // Clicks a widget of the current frame and draws the frame that takes the click.
    std::vector<Recorded> click(std::string_view label, std::string_view window = {}) {
        EXPECT_TRUE(widgets::recorder().click(label, window)) << label;
        return frame();
    }
    static const Recorded* find(const std::vector<Recorded>& f, std::string_view label,
                                std::optional<Kind> kind = std::nullopt) {
        return PanelHarness::find(f, label, kind);
    }
    std::vector<Recorded> open_add_window() {
        frame();
        click("⚙", "top_panel");
        return click("➕ Add manifest URL");
    }

    PanelHarness h;
    Config config;
    std::string offline_url;
    ManifestState manifest;
    launcher::app::settings::InstanceStorage storage;
    SettingsState settings;
    launcher::app::settings::CompleteVersionMetadata metadata;
    const launcher::app::settings::CompleteVersionMetadata* selected = &metadata;
    std::optional<fs::path> chosen;
    int dialogs = 0;
    std::string dialog_title;
};

TEST_F(SettingsTest, AddButtonFollowsTheUrlRules) {
    config.extra_version_manifest_urls = {"https://one.example/m.json"};
    open_add_window();
    struct Row {
        std::string typed;
        bool enabled;
    };
    for (const Row& row : std::vector<Row>{
             {"  https://two.example/m.json\t", true},
             {"http://two.example/m.json", true},
             {"", false},
             {"ftp://two.example/m.json", false},
             {"two.example/m.json", false},
             {default_url(), false},
             {" " + default_url() + " ", false},
             {"https://one.example/m.json", false},
             {" https://one.example/m.json ", false},
         }) {
        widgets::recorder().type("manifest_url", row.typed);
        const auto f = frame();
        const Recorded* add = find(f, "Add", Kind::Button);
        ASSERT_NE(add, nullptr);
        EXPECT_EQ(add->enabled, row.enabled) << "'" << row.typed << "'";
    }
}

TEST_F(SettingsTest, AnAddedUrlIsStoredTrimmedAndNotSelected) {
    config.selected_version_manifest_url = default_url();
    auto f = open_add_window();
    // Only the default source: neither the combo nor the list.
    EXPECT_EQ(find(f, "manifest_source", Kind::Combo), nullptr);
    EXPECT_EQ(find(f, "Custom manifests:"), nullptr);
    ASSERT_NE(find(f, "➕ Add manifest URL", Kind::Window), nullptr);

    widgets::recorder().type("manifest_url", "  https://two.example/m.json  ");
    frame();
    const auto repaints = h.repaints();
    click("Add");
    f = frame();
    EXPECT_GT(h.repaints(), repaints) << "the window takes its new row without waiting for input";
    EXPECT_EQ(config.extra_version_manifest_urls,
              std::vector<std::string>{"https://two.example/m.json"});
    EXPECT_EQ(saved_config().extra_version_manifest_urls, config.extra_version_manifest_urls);
    EXPECT_EQ(config.selected_version_manifest_url, default_url());
    EXPECT_FALSE(manifest.fetch_task);
    EXPECT_EQ(find(f, "➕ Add manifest URL", Kind::Window), nullptr);
    const Recorded* combo = find(f, "manifest_source", Kind::Combo);
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->value, "Default");
    ASSERT_EQ(combo->items.size(), 2u);
    EXPECT_EQ(combo->items[0].text, "Default (" + default_url() + ")");
    EXPECT_EQ(combo->items[1].text, "https://two.example/m.json");
    EXPECT_NE(find(f, "https://two.example/m.json", Kind::Label), nullptr);

    // Opened again, the field starts empty, and the same URL is refused.
    click("➕ Add manifest URL");
    f = frame();
    EXPECT_EQ(find(f, "manifest_url", Kind::TextField)->value, "");
    widgets::recorder().type("manifest_url", "https://two.example/m.json ");
    frame();
    EXPECT_FALSE(find(frame(), "Add", Kind::Button)->enabled);
    // Cancel closes the window and keeps the text.
    click("Cancel");
    f = frame();
    EXPECT_EQ(find(f, "➕ Add manifest URL", Kind::Window), nullptr);
    EXPECT_EQ(settings.manifest_url_input, "https://two.example/m.json ");
}

// The closed source combo shows an ordinary local URL whole, and shortens only one too
// long for the window; the window draws no scroll bar while its content fits.
TEST_F(SettingsTest, TheSourceComboShortensOnlyWhatDoesNotFit) {
    const std::string local = "http://127.0.0.1:41234/manifest.json";
    ASSERT_EQ(local.size(), 36u);
    const std::string long_url = "https://example.test/" + std::string(3000, 'u') + "/m.json";
    for (const std::string& selected : {local, long_url, std::string("http://a.b/c.json")}) {
        SCOPED_TRACE(selected.substr(0, 40));
        config.extra_version_manifest_urls = {selected};
        config.selected_version_manifest_url = selected;
        frame();
        if (!find(frame(), "Settings", Kind::Window)) click("⚙", "top_panel");
        std::vector<Recorded> f;
        for (int i = 0; i < 4; ++i) f = frame();
        const Recorded* combo = find(f, "manifest_source", Kind::Combo);
        ASSERT_NE(combo, nullptr);
        EXPECT_EQ(combo->value, selected);
        if (selected == long_url) {
            EXPECT_LT(combo->shown.size(), 200u);
        } else {
            EXPECT_EQ(combo->shown, selected);
        }
        const Recorded* window = find(f, "Settings", Kind::Window);
        ASSERT_NE(window, nullptr);
        EXPECT_FALSE(window->scrollbar) << "the content fits";
        EXPECT_LE(window->max.x, 670);
    }
}

TEST_F(SettingsTest, ChoosingASourceSavesAndFetchesIt) {
    config.extra_version_manifest_urls = {offline_url};
    config.selected_version_manifest_url = default_url();
    frame();
    click("⚙", "top_panel");
    widgets::recorder().choose("manifest_source", offline_url);
    auto f = frame();
    EXPECT_EQ(config.selected_version_manifest_url, offline_url);
    EXPECT_EQ(saved_config().selected_version_manifest_url, offline_url);
    EXPECT_EQ(manifest.status, ManifestFetchStatus::fetching());
    EXPECT_TRUE(manifest.fetch_task);
    EXPECT_EQ(find(frame(), "manifest_source", Kind::Combo)->value, offline_url);
}

TEST_F(SettingsTest, RemovingTheSelectedUrlFallsBackToTheDefaultAndRefetches) {
    config.extra_version_manifest_urls = {"https://one.example/m.json", offline_url};
    config.selected_version_manifest_url = offline_url;
    frame();
    auto f = click("⚙", "top_panel");
    // The second row's button.
    std::vector<const Recorded*> bins;
    for (const auto& w : f)
        if (w.label == "🗑") bins.push_back(&w);
    ASSERT_EQ(bins.size(), 2u);

    // A URL that is not selected goes without a fetch.
    click("🗑");
    EXPECT_EQ(config.extra_version_manifest_urls, std::vector<std::string>{offline_url});
    EXPECT_FALSE(manifest.fetch_task);

    click("🗑");
    EXPECT_TRUE(config.extra_version_manifest_urls.empty());
    EXPECT_EQ(config.selected_version_manifest_url, default_url());
    const Config saved = saved_config();
    EXPECT_TRUE(saved.extra_version_manifest_urls.empty());
    EXPECT_EQ(saved.selected_version_manifest_url, default_url());
    EXPECT_EQ(manifest.status, ManifestFetchStatus::fetching());
    ASSERT_TRUE(manifest.fetch_task);
    f = frame();
    EXPECT_EQ(find(f, "manifest_source", Kind::Combo), nullptr);
    EXPECT_EQ(find(f, "Custom manifests:"), nullptr);
}

TEST_F(SettingsTest, AUrlALocalInstanceUsesCannotBeRemoved) {
    config.extra_version_manifest_urls = {"https://used.example/m.json",
                                          "https://free.example/m.json"};
    storage.instances.push_back({.manifest_url = "https://used.example/m.json"});
    storage.instances.push_back({.manifest_url = std::nullopt});
    frame();
    const auto f = click("⚙", "top_panel");
    std::vector<bool> enabled;
    for (const auto& w : f)
        if (w.label == "🗑") enabled.push_back(w.enabled);
    EXPECT_EQ(enabled, (std::vector<bool>{false, true}));
}

TEST_F(SettingsTest, HideAfterLaunchIsSavedAtOnce) {
    frame();
    click("⚙", "top_panel");
    auto f = frame();
    EXPECT_FALSE(find(f, "⚙", Kind::Button)->enabled);
    EXPECT_EQ(find(f, "Hide launcher after launch", Kind::Checkbox)->value, "true");
    click("Hide launcher after launch");
    EXPECT_FALSE(config.hide_launcher_after_launch);
    EXPECT_FALSE(saved_config().hide_launcher_after_launch);
    EXPECT_EQ(find(frame(), "Hide launcher after launch", Kind::Checkbox)->value, "false");
}

TEST_F(SettingsTest, InstanceSettingsOpenWithTheStoredValues) {
    config.java_paths["A"] = "/opt/jdk-17/bin/java";
    config.xmx["A"] = "8192M";
    selected = nullptr;
    auto f = frame();
    const auto instance_gear = [&](const std::vector<Recorded>& fr) {
        for (const auto& w : fr)
            if (w.label == "⚙" && w.window == "card") return &w;
        return static_cast<const Recorded*>(nullptr);
    };
    EXPECT_FALSE(instance_gear(f)->enabled);

    selected = &metadata;
    f = frame();
    ASSERT_TRUE(instance_gear(f)->enabled);
    click("⚙", "card");
    f = frame();
    EXPECT_FALSE(instance_gear(f)->enabled);
    ASSERT_NE(find(f, "Instance settings", Kind::Window), nullptr);
    EXPECT_NE(find(f, "Selected Java path:"), nullptr);
    EXPECT_NE(find(f, "/opt/jdk-17/bin/java"), nullptr);
    EXPECT_DOUBLE_EQ(settings.memory_fraction, 7680.0 / 15872);
    EXPECT_EQ(find(f, "memory", Kind::Slider)->value, "8192M");

    // Typed text sets the heap size, limited to the memory, and saves it.
    widgets::recorder().type("memory", "8G");
    f = frame();
    EXPECT_EQ(config.xmx["A"], "8192M");
    widgets::recorder().type("memory", "100G");
    frame();
    EXPECT_EQ(config.xmx["A"], "16384M");
    EXPECT_EQ(saved_config().xmx.at("A"), "16384M");

    // Without metadata the window closes.
    selected = nullptr;
    f = frame();
    EXPECT_EQ(find(f, "Instance settings", Kind::Window), nullptr);
    EXPECT_FALSE(settings.show_instance_settings);
}

// The Java picker: the dialog's file is probed off the GUI thread and kept only when
// it is a runtime of the instance's major version.
class JavaPickerTest : public SettingsTest {
  protected:
    void SetUp() override {
        SettingsTest::SetUp();
        config.java_paths["A"] = "/old/java";
        frame();
        click("⚙", "card");
    }
    // Clicks "Select Java path" and steps until the probe's outcome is shown.
    std::vector<Recorded> pick() {
        click("Select Java path");
        for (int i = 0; i < 5; ++i) step();
        return frame();
    }
};

TEST_F(JavaPickerTest, AFittingRuntimeIsKept) {
    const fs::path java = home() / "jdk17" / "bin" / "java";
    test_support::write_fake_java(java, "17.0.2");
    chosen = java;
    const auto f = pick();
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(dialog_title, "Select Java path");
    EXPECT_EQ(settings.java_path, java.string());
    EXPECT_NE(find(f, java.string()), nullptr);
    EXPECT_EQ(config.java_paths["A"], java.string());
    EXPECT_EQ(saved_config().java_paths.at("A"), java.string());
}

TEST_F(JavaPickerTest, RejectedChoicesLeaveTheStoredPath) {
    struct Row {
        const char* name;
        std::string script;  // empty: the dialog was cancelled
        std::optional<std::string> shown;
    };
    const std::string pid_file = (home() / "hanging.pid").string();
    for (const Row& row : std::vector<Row>{
             {"wrong major", "echo 'openjdk version \"21.0.1\" 2023-10-17' >&2",
              "Invalid Java Installation"},
             {"version on stdout", "echo 'openjdk version \"17.0.2\"'",
              "Invalid Java Installation"},
             {"hanging", "echo $$ >" + pid_file + "; exec sleep 600", "Invalid Java Installation"},
             {"cancelled", "", "/old/java"},
         }) {
        SCOPED_TRACE(row.name);
        settings.java_path = "/old/java";
        if (row.script.empty()) {
            chosen.reset();
        } else {
            chosen = home() / row.name / "java";
            test_support::write_script(*chosen, row.script);
        }
        // A program that never answers is ended at the limit.
        settings.probe_limit = std::string_view(row.name) == "hanging" ? 2s : 60s;
        const int before = dialogs;
        const auto f = pick();
        EXPECT_EQ(dialogs, before + 1);
        EXPECT_EQ(settings.java_path, row.shown);
        EXPECT_NE(find(f, *row.shown), nullptr);
        EXPECT_EQ(config.java_paths["A"], "/old/java");
        EXPECT_FALSE(settings.java_check_task);
    }
    // The hanging one was killed and reaped.
    const int pid = std::stoi(test_support::read_file(pid_file));
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(fs::exists(data_dir() / "config.json") && saved_config().java_paths.contains("A"));
}

TEST_F(JavaPickerTest, TheButtonWaitsForARunningProbe) {
    const fs::path java = home() / "java";
    test_support::write_fake_java(java, "17.0.2");
    chosen = java;
    click("Select Java path");
    // Started, not yet run: the window is drawn and the button is off.
    const auto f = frame();
    ASSERT_TRUE(settings.java_check_task);
    EXPECT_FALSE(find(f, "Select Java path", Kind::Button)->enabled);
    EXPECT_FALSE(widgets::recorder().click("Select Java path"));
    for (int i = 0; i < 3; ++i) step();
    EXPECT_EQ(dialogs, 1);
    EXPECT_TRUE(find(frame(), "Select Java path", Kind::Button)->enabled);
}

// The language combo of the real top bar.
class LanguageTest : public test_support::TempHome {};

TEST_F(LanguageTest, ChoosingTheOtherLanguageSavesIt) {
    PanelHarness h;
    auto config = Config::defaults();
    config.selected_version_manifest_url =
        "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/m.json";
    launcher::app::LauncherApp app(config, false, h.gui, h.executor());
    const auto draw = [&] {
        app.top_bar();
        app.main_screen();
    };
    auto f = h.draw_only(draw);
    const Recorded* combo = PanelHarness::find(f, "language", Kind::Combo);
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->value, "🌐 English");
    ASSERT_EQ(combo->items.size(), 2u);
    EXPECT_EQ(combo->items[0].text, "English");
    EXPECT_EQ(combo->items[1].text, "Русский");

    widgets::recorder().choose("language", "Русский");
    h.draw_only(draw);
    EXPECT_EQ(saved_config().lang, launcher::lang::Lang::Russian);
    f = h.draw_only(draw);
    EXPECT_EQ(PanelHarness::find(f, "language", Kind::Combo)->value, "🌐 Русский");
    EXPECT_NE(PanelHarness::find(f, "Синхронизировать версию", Kind::Button), nullptr);
}

}  // namespace
