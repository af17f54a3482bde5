// The settings controls' drawing.
#include <algorithm>

#include <fmt/format.h>

#include "launcher/app/settings.hpp"
#include "launcher/ui/widgets.hpp"
#include "shared/base/text.hpp"

namespace launcher::app::settings {

namespace {
using M = lang::LangMessage::Kind;
std::string settings_window_text(M kind, lang::Lang lang) {
    return lang::LangMessage(kind).to_string(lang);
}
constexpr ImGuiWindowFlags WINDOW_FLAGS = ImGuiWindowFlags_AlwaysAutoResize |
                                          ImGuiWindowFlags_NoCollapse |
                                          ImGuiWindowFlags_NoSavedSettings;

// Centred, and wide enough from its first frame that its wrapped labels measure the
// height the window settles at: an auto-sized window otherwise takes frames to shrink.
// It never grows past the launcher's window; a long list of URLs scrolls.
void centre_next_window() {
    widgets::centre_next_window(360 * widgets::zoom());
}

bool can_add(std::string_view input, const config::Config& config) {
    const std::string_view url = shared::text::trim(input);
    if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
    // The default URL already has its own entry in the source combo; as an extra one it would
    // appear twice.
    if (url == config::runtime_config::provide_default_version_manifest_url()) return false;
    // Duplicates are refused because the combo finds the selected entry by its text and the list
    // deletes by text.
    return std::find(config.extra_version_manifest_urls.begin(),
                     config.extra_version_manifest_urls.end(),
                     url) == config.extra_version_manifest_urls.end();
}

// Blocks the delete button of a URL that an instance still names as its manifest, so that no
// instance is left with a source missing from the list.
bool in_use(const std::string& url, const InstanceStorage& storage) {
    return std::any_of(storage.instances.begin(), storage.instances.end(),
                       [&](const auto& instance) { return instance.manifest_url == url; });
}
}  // namespace

void SettingsState::render_settings(lang::Lang lang, const config::Config& config,
                                    const InstanceStorage& storage) {
    if (widgets::button("📂")) intents.open_launcher_dir = true;
    // Enabled only while the window is closed. The flag is set before the test below, so the
    // window opens in the same frame.
    if (widgets::button("⚙", !show_settings)) show_settings = true;
    if (auto picked = language_selector.render_ui(lang)) intents.lang = *picked;

    if (!show_settings) return;
    centre_next_window();
    // The window gets the address of the flag, so its own close button can clear it. The content
    // is drawn only when begin_window returns true, but end_window follows in either case.
    if (widgets::begin_window(settings_window_text(M::Settings, lang), "settings", &show_settings,
                              WINDOW_FLAGS))
        render_settings_window(lang, config, storage);
    widgets::end_window();
}

void SettingsState::render_settings_window(lang::Lang lang, const config::Config& config,
                                           const InstanceStorage& storage) {
    // The config is read-only while drawing, so the checkbox works on a copy and the new value
    // travels as an intent. The config itself changes in apply_intents.
    bool hide = config.hide_launcher_after_launch;
    if (widgets::checkbox(settings_window_text(M::HideLauncherAfterLaunch, lang), hide))
        intents.hide_launcher_after_launch = hide;
    widgets::separator();
    if (widgets::button(settings_window_text(M::AddManifestUrl, lang))) {
        show_add_manifest_url = true;
        // Text left over from a cancelled entry must not reappear.
        manifest_url_input.clear();
    }

    const auto& urls = config.extra_version_manifest_urls;
    // Without extra URLs the default is the only source, so there is nothing to choose.
    if (!urls.empty()) {
        widgets::separator();
        const std::string default_url =
            config::runtime_config::provide_default_version_manifest_url();
        const std::string& selected = config.selected_version_manifest_url;
        // Entry 0 is the default and the extra URLs follow, so an entry's number is its place in
        // urls plus one. The lookup and the pick below both depend on this shift.
        std::vector<std::string> items{
            fmt::format("{} ({})", settings_window_text(M::Default, lang), default_url)};
        items.insert(items.end(), urls.begin(), urls.end());
        // Stays -1 when the selected URL is neither the default nor in the list, so no entry is
        // marked.
        int index = -1;
        if (selected == default_url) {
            index = 0;
        } else if (auto it = std::find(urls.begin(), urls.end(), selected); it != urls.end()) {
            // The first extra URL, at place 0, is entry 1.
            index = static_cast<int>(it - urls.begin()) + 1;
        }
        // The closed combo shows just the word for the default; the full default URL appears only
        // in the opened list.
        const std::string closed =
            selected == default_url ? settings_window_text(M::Default, lang) : selected;
        // As wide as the selected URL, as far as the label beside it leaves room.
        const ImGuiStyle& s = ImGui::GetStyle();
        const std::string caption = settings_window_text(M::ManifestSource, lang);
        const float width =
            std::min(widgets::combo_width(closed),
                     widgets::content_room() - widgets::text_size(caption).x - s.ItemSpacing.x);
        std::vector<widgets::ComboItem> entries;
        for (const std::string& item : items) entries.push_back({item, false});
        widgets::Row row;
        // The combo writes the picked entry into index. The check for a negative index keeps
        // urls[index - 1] within the list, and entry 0 is mapped to the default before that
        // subtraction is made.
        if (widgets::combo("manifest_source", closed, entries, index,
                           {.selected_colour = std::nullopt,
                            .empty_text = {},
                            .fill_width = false,
                            .width = width}) &&
            index >= 0)
            intents.select_url = index == 0 ? default_url : urls[index - 1];
        widgets::label(caption);
    }

    if (!urls.empty()) {
        widgets::separator();
        widgets::label(settings_window_text(M::CustomManifests, lang));
        // A long URL is shortened so that its button stays in reach.
        const float url_room = widgets::content_room() - widgets::button_width("🗑") -
                               ImGui::GetStyle().ItemSpacing.x;
        for (const std::string& url : urls) {
            widgets::Row row;
            widgets::fitted_label(url, url_room);
            // Only records the URL. Removing it here would change the vector while the loop walks
            // over it.
            if (widgets::button("🗑", !in_use(url, storage))) intents.remove_url = url;
        }
    }

    // Drawn from within the Settings window's content, so it is visible only while that window is.
    // The button above sets the flag earlier in the same pass, so the window appears at once.
    if (show_add_manifest_url) render_add_manifest_url_window(lang, config);
}

void SettingsState::render_add_manifest_url_window(lang::Lang lang, const config::Config& config) {
    centre_next_window();
    if (widgets::begin_window(settings_window_text(M::AddManifestUrl, lang), "add_manifest_url",
                              &show_add_manifest_url, WINDOW_FLAGS)) {
        widgets::label(settings_window_text(M::EnterManifestUrl, lang));
        widgets::text_field("manifest_url", manifest_url_input);
        widgets::Row row;
        if (widgets::button(settings_window_text(M::Add, lang),
                            can_add(manifest_url_input, config))) {
            // Hands over the text as typed and empties the field in one step. The button is
            // enabled only when can_add accepts the text.
            intents.add_url = std::exchange(manifest_url_input, {});
            show_add_manifest_url = false;
        }
        // The typed text stays in the field here; the next opening clears it.
        if (widgets::button(settings_window_text(M::Cancel, lang))) show_add_manifest_url = false;
    }
    widgets::end_window();
}

void SettingsState::render_instance_settings(lang::Lang lang, const config::Config& config,
                                             const CompleteVersionMetadata* metadata) {
    // The button is disabled without metadata, which is what makes the dereference below valid.
    if (widgets::button("⚙", metadata != nullptr && !show_instance_settings)) {
        show_instance_settings = true;
        const std::string& name = metadata->name;
        auto path = config.java_paths.find(name);
        // Copied out of the config on the press only. From then on the window shows java_path,
        // which update_instance replaces when a probe ends.
        java_path = path == config.java_paths.end() ? std::nullopt
                                                    : std::optional<std::string>(path->second);
        auto xmx = config.xmx.find(name);
        // The view points into the config's own string and is used only during this call. An
        // instance without an entry opens at 4096 MiB.
        memory_fraction = heap_scale.stored_fraction(
            xmx == config.xmx.end() ? std::nullopt : std::optional<std::string_view>(xmx->second));
    }
    if (metadata == nullptr) {
        // Closing the window here means that an instance selected later starts from its own values
        // through a new press.
        show_instance_settings = false;
        return;
    }
    if (!show_instance_settings) return;
    centre_next_window();
    if (widgets::begin_window(settings_window_text(M::InstanceSettings, lang), "instance_settings",
                              &show_instance_settings, WINDOW_FLAGS))
        render_instance_settings_window(lang);
    widgets::end_window();
}

void SettingsState::render_instance_settings_window(lang::Lang lang) {
    if (!java_path) {
        widgets::label(settings_window_text(M::NoJavaPath, lang));
    } else {
        widgets::label(settings_window_text(M::SelectedJavaPath, lang));
        // This may be the rejection text instead of a path; both are kept in java_path and drawn
        // alike.
        widgets::label(*java_path, std::nullopt, style::TextStyle::Monospace);
    }
    // Disabled while a probe runs, in step with update_instance, which would ignore a second
    // choice anyway.
    if (widgets::button(settings_window_text(M::SelectJavaPath, lang), !java_check_task))
        instance_intents.choose_java = true;
    widgets::label(settings_window_text(M::AllocatedMemory, lang));
    // The slider moves freely, but its text shows the size rounded to 512 MiB, which is also what
    // gets saved. Typed text goes through typed_fraction and so cannot leave the scale.
    if (widgets::fraction_slider(
            "memory", memory_fraction, heap_scale.text(memory_fraction),
            [this](std::string_view typed) { return heap_scale.typed_fraction(typed); }))
        instance_intents.memory_changed = true;
}

}  // namespace launcher::app::settings
