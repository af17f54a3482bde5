// The settings controls: the top bar's "📂", "⚙" and language combo, the Settings
// window with the manifest sources, and the instance row's "⚙" with the Instance
// settings window (Java path, heap size).
//
// Drawing only binds widgets to fields and records intents; apply_intents and
// update_instance act on them in the same frame and write config.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/app/language_selector.hpp"
#include "launcher/app/manifest_state.hpp"
#include "launcher/app/panel.hpp"
#include "launcher/config/runtime_config.hpp"
#include "launcher/lang.hpp"
#include "launcher/ui/background_task.hpp"
#include "launcher/version/complete_version_metadata.hpp"
#include "launcher/version/instance_storage.hpp"
#include "shared/base/error.hpp"
#include "shared/java/java.hpp"

namespace launcher::app::settings {

using version::complete_version_metadata::CompleteVersionMetadata;
using version::instance_storage::InstanceStorage;

// The heap-size slider's scale: fractions 0..1 over 512 MiB up to the total memory.
struct HeapScale {
    std::optional<std::uint64_t> total_kib;  // none: the system did not tell

    // total − 512 MiB; 64 GiB − 512 MiB without a total.
    double span() const;
    double fraction_of(double mib) const { return (mib - 512) / span(); }
    // The nearest multiple of 512 (half way up) to the fraction's size.
    std::uint64_t heap_of(double fraction) const;
    // "<n>M".
    std::string text(double fraction) const;
    // A stored xmx entry ("4096" when none), read without a limit: trailing "M"s,
    // an optional "+", decimal digits; anything else opens at 4096 MiB.
    double stored_fraction(std::optional<std::string_view> xmx) const;
    // Text typed into the slider's field ("8G", "6000M"), limited to 0..1.
    double typed_fraction(std::string_view typed) const;
};

// The outcome of probing a chosen `java`.
struct JavaCheck {
    std::string instance;
    std::filesystem::path path;
    bool accepted = false;
};

// The Java probe of a chosen file, as the task body runs it.
JavaCheck check_chosen_java(std::string instance, std::filesystem::path path, std::string required,
                            std::chrono::milliseconds limit, std::stop_token stop);

// Shows the file-open dialog and waits: the chosen file, none when cancelled.
using ChooseFile =
    std::function<shared::Result<std::optional<std::filesystem::path>>(std::string_view title)>;

struct SettingsState {
    std::string manifest_url_input;
    // The chosen Java path, or the invalid-installation text after a rejected choice.
    std::optional<std::string> java_path;
    double memory_fraction = 0.0;
    bool show_settings = false;
    bool show_instance_settings = false;
    bool show_add_manifest_url = false;
    LanguageSelector language_selector;

    // The running probe of a chosen `java`; one at a time.
    std::optional<BackgroundTask<JavaCheck>> java_check_task;

    // Replaced by tests: the dialog, the memory total and the probe's time limit.
    ChooseFile choose_file;
    HeapScale heap_scale;
    std::chrono::milliseconds probe_limit = shared::java::PROBE_TIME_LIMIT;

    SettingsState();

    // What the user asked for while the controls were drawn; consumed by apply_intents.
    struct Intents {
        bool open_launcher_dir = false;
        std::optional<lang::Lang> lang;
        std::optional<bool> hide_launcher_after_launch;
        std::optional<std::string> add_url;
        std::optional<std::string> select_url;
        std::optional<std::string> remove_url;
    } intents;
    // The same for the Instance settings window.
    struct InstanceIntents {
        bool choose_java = false;
        bool memory_changed = false;
    } instance_intents;

    // The top bar's "📂", "⚙" and language combo, then the Settings window.
    void render_settings(lang::Lang lang, const config::Config& config,
                         const InstanceStorage& storage);
    // The instance row's "⚙" and, while open, the Instance settings window. Opening
    // it loads the Java path and the heap size from `config`.
    void render_instance_settings(lang::Lang lang, const config::Config& config,
                                  const CompleteVersionMetadata* metadata);
    void render_instance_settings_window(lang::Lang lang);

    // What apply_intents hands to the frame, which holds the opener and its failure line.
    struct FrameIntents {
        bool open_launcher_dir = false;
        bool changed = false;  // a setting was changed: an old opener failure is no longer news
    };
    // Acts on the top bar's and the Settings window's intents: saves, and restarts the
    // manifest fetch when the selected URL changed.
    [[nodiscard]] FrameIntents apply_intents(const panel::Context& ctx, ManifestState& manifest);
    // Acts on the Instance settings window's intents (the dialog opens here, on the
    // GUI thread) and takes a finished Java probe.
    void update_instance(const panel::Context& ctx, const CompleteVersionMetadata* metadata);

  private:
    void render_settings_window(lang::Lang lang, const config::Config& config,
                                const InstanceStorage& storage);
    void render_add_manifest_url_window(lang::Lang lang, const config::Config& config);
};

}  // namespace launcher::app::settings

namespace launcher::app {
using settings::SettingsState;
}
