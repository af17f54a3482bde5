// The settings controls' state: the heap-size scale, the Java probe of a chosen file,
// and what the frame does with the windows' intents.
#include <charconv>
#include <cmath>
#include <utility>

#include "launcher/app/settings.hpp"
#include "launcher/heap_size.hpp"
#include "shared/logs.hpp"
#include "shared/platform/file_dialog.hpp"

namespace launcher::app::settings {

namespace {

std::shared_ptr<spdlog::logger> settings_log() {
    return shared::logs::get("launcher::app::settings");
}

std::string settings_text(lang::LangMessage::Kind kind, lang::Lang lang) {
    return lang::LangMessage(kind).to_string(lang);
}

// Strips each trailing capital M, so "4096MM" becomes "4096"; a lower-case m stays and is left to
// the number reader. The result is a view into the caller's text and must not outlive it.
std::string_view without_trailing_m(std::string_view s) {
    while (!s.empty() && s.back() == 'M') s.remove_suffix(1);
    return s;
}

// Held as the distance above the scale's start, so dividing it by span() gives a fraction
// directly: 3584 / 65024 is about 0.055 when the total is unknown.
constexpr double DEFAULT_FRACTION_MIB = 3584;  // 4096 − 512

}  // namespace

double HeapScale::span() const {
    if (!total_kib) return 65024;
    // A machine reporting 512 MiB or less still gets a scale that divides.
    const double total_mib = static_cast<double>(*total_kib / 1024);
    // A total of 16777216 KiB is 16384 MiB and gives a span of 15872. The lower bound of 1 keeps
    // fraction_of from dividing by zero or by a negative number.
    return std::max(total_mib - 512, 1.0);
}

std::uint64_t HeapScale::heap_of(double fraction) const {
    const double mib = fraction * span() + 512;
    // Negative and not-a-number sizes are 0, as a saturating conversion gives.
    std::uint64_t whole = 0;
    // The bound lies just below 2^64, so the cast in the last branch stays within range. The
    // capped value leaves room for the 256 added below, which would otherwise wrap round to a tiny
    // heap.
    if (mib >= 1.8e19)
        whole = UINT64_MAX - 512;
    else if (mib > 0)
        whole = static_cast<std::uint64_t>(mib);
    // Adding half a step before the whole-number division rounds to the nearest step: 4351 gives
    // 4607 / 512 = 8 steps, 4096, while 4352 gives 4608 / 512 = 9 steps, 4608. Anything under 256
    // MiB becomes 0.
    return (whole + 256) / 512 * 512;
}

std::string HeapScale::text(double fraction) const {
    return std::to_string(heap_of(fraction)) + "M";
}

// The result is not limited: with a total of 16384 MiB, "8192M" gives 7680 / 15872, about 0.48,
// but an entry below 512 gives a negative fraction and one above the total gives more than 1.
double HeapScale::stored_fraction(std::optional<std::string_view> xmx) const {
    const std::string_view stored = xmx ? *xmx : std::string_view("4096");
    if (auto n = utils::read_decimal(without_trailing_m(stored)))
        return fraction_of(static_cast<double>(*n));
    return DEFAULT_FRACTION_MIB / span();
}

// The text is first turned into an xmx entry against the same total as the scale, then read like a
// stored one. Text that yields no number falls back to the 4096 MiB position.
double HeapScale::typed_fraction(std::string_view typed) const {
    const std::string normalised = utils::format_xmx_with(typed, total_kib);
    double fraction = DEFAULT_FRACTION_MIB / span();
    if (auto n = utils::read_decimal(without_trailing_m(normalised)))
        fraction = fraction_of(static_cast<double>(*n));
    // The limit matters for the fallback too: with a total of 2048 MiB it is 3584 / 1536, about
    // 2.3, and ends at 1.
    return std::clamp(fraction, 0.0, 1.0);
}

JavaCheck check_chosen_java(std::string instance, std::filesystem::path path, std::string required,
                            std::chrono::milliseconds limit, std::stop_token stop) {
    // A program that never answers is killed at the limit and counts as rejected.
    const bool accepted =
        shared::java::check_java(path, required, {.limit = limit, .stop = std::move(stop)});
    // The probe has to come before this line, because path is moved from here.
    return {std::move(instance), std::move(path), accepted};
}

// The memory total is read once, at construction, and fixes the scale until heap_scale is
// replaced.
SettingsState::SettingsState()
    : choose_file([](std::string_view title) { return shared::platform::choose_file(title); }),
      heap_scale{utils::total_memory()} {}

SettingsState::FrameIntents SettingsState::apply_intents(const panel::Context& ctx,
                                                         ManifestState& manifest) {
    // Taking the intents and leaving empty ones behind makes each request count once; otherwise
    // the next frame would repeat it.
    const Intents asked = std::exchange(intents, {});
    config::Config& config = ctx.config;
    // Reads the selected URL when called, so the config must already hold the new one. The status
    // is set first, so that the frame shows a fetch in progress.
    const auto refetch = [&] {
        manifest.status = ManifestFetchStatus::fetching();
        manifest.set_fetch_task(ctx.executor, config.selected_version_manifest_url, ctx.gui);
    };
    // A change of these redraws the settings window in another shape; its new size
    // shows in the frame after, which must come without waiting for input.
    if (asked.hide_launcher_after_launch || asked.add_url || asked.select_url || asked.remove_url)
        ctx.request_repaint();
    if (asked.lang && *asked.lang != config.lang) {
        config.lang = *asked.lang;
        panel::save_config(config);
    }
    if (auto hide = asked.hide_launcher_after_launch) {
        config.hide_launcher_after_launch = *hide;
        panel::save_config(config);
    }
    if (asked.add_url) {
        if (auto saved = config.add_version_manifest_url(*asked.add_url); !saved)
            shared::exit_with_error(saved.error());
    }
    // Picking the URL that is already selected neither saves nor fetches again.
    if (const auto& url = asked.select_url; url && *url != config.selected_version_manifest_url) {
        config.selected_version_manifest_url = *url;
        panel::save_config(config);
        refetch();
    }
    if (asked.remove_url) {
        // A copy, because the removal may change the selection itself. Only a changed selection
        // needs a new fetch; removing some other URL leaves the loaded manifest valid.
        const std::string before = config.selected_version_manifest_url;
        if (auto saved = config.remove_version_manifest_url(*asked.remove_url); !saved)
            shared::exit_with_error(saved.error());
        if (config.selected_version_manifest_url != before) refetch();
    }
    // Tells that something was asked for, not that a value differs: picking the current language
    // again counts, and so does a hide setting of false, since the test is whether the optional is
    // set.
    return {.open_launcher_dir = asked.open_launcher_dir,
            .changed = asked.lang || asked.hide_launcher_after_launch || asked.add_url ||
                       asked.select_url || asked.remove_url};
}

void SettingsState::update_instance(const panel::Context& ctx,
                                    const CompleteVersionMetadata* metadata) {
    // Taken before the return for missing metadata, so a request made without an instance is
    // dropped instead of reaching the next one selected.
    const InstanceIntents asked = std::exchange(instance_intents, {});
    config::Config& config = ctx.config;

    if (auto outcome = panel::poll(java_check_task)) {
        if (JavaCheck* check = outcome->finished()) {
            if (check->accepted) {
                // Stored under the instance the probe was started for, which need not be the one
                // selected now.
                config.java_paths[check->instance] = check->path.string();
                panel::save_config(config);
            }
            // The window may show another instance by now.
            if (metadata && metadata->name == check->instance)
                java_path = check->accepted
                                ? check->path.string()
                                : settings_text(lang::LangMessage::Kind::InvalidJavaInstallation,
                                                config.lang);
        }
    }
    // Stands after the poll, so that a finished probe is still saved when no instance is selected.
    if (!metadata) return;

    if (asked.memory_changed) {
        // Saves the rounded size, not the slider's exact position: 0.5 of a 15872 MiB span is 8448
        // MiB and is stored as "8704M".
        config.xmx[metadata->name] = heap_scale.text(memory_fraction);
        panel::save_config(config);
    }
    if (asked.choose_java && !java_check_task) {
        // The dialog is modal and runs on this thread; the probe does not hold the
        // frames, and its time limit ends a program that never answers.
        auto chosen =
            choose_file(settings_text(lang::LangMessage::Kind::SelectJavaPath, config.lang));
        // Three outcomes: a dialog that failed is logged, a cancelled one holds no path and
        // changes nothing, and a chosen file starts the probe. Until the probe ends, the window
        // keeps showing the earlier path.
        if (!chosen) {
            settings_log()->error("Failed to open the file dialog:\n{}", chosen.error().debug());
        } else if (*chosen) {
            // The task gets its own copies of the name, version and limit, so its body never reads
            // the metadata or this state while the GUI thread goes on using them.
            java_check_task = panel::start_task<JavaCheck>(
                ctx.executor, ctx.gui,
                [instance = metadata->name, path = std::move(**chosen),
                 required = metadata->get_java_version(),
                 limit = probe_limit](std::stop_token stop) mutable {
                    return check_chosen_java(std::move(instance), std::move(path),
                                             std::move(required), limit, std::move(stop));
                });
        }
    }
}

}  // namespace launcher::app::settings
