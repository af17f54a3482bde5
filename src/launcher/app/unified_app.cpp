/*
 * Runs one window through two phases: an updater screen that later gives way to the launcher, or
 * the launcher from the start when the marker environment variable is set. run_gui picks the phase
 * and gives window_shell a factory that prepares style and fonts and builds the UnifiedApp. The
 * config waits there until initialize_launcher_app moves it into the launcher. draw passes each
 * frame to the app that exists and, when the updater has finished, resizes the window and builds
 * the launcher in it.
 */
#include "launcher/app/unified_app.hpp"

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include <unistd.h>

#include "launcher/app/window_icon.hpp"
#include "launcher/ui/fonts.hpp"
#include "launcher/ui/style.hpp"
#include "launcher/ui/texture.hpp"
#include "launcher/ui/widgets.hpp"
#include "shared/base/text.hpp"
#include "shared/build_constants.hpp"
#include "shared/logs.hpp"

namespace launcher::app::unified_app {

namespace {

constexpr std::string_view PRODUCT_NAME = shared::build_constants::PRODUCT_NAME;

// The panels stay behind floating windows such as the settings: without NoBringToFrontOnFocus, a
// click on a panel would raise it over them.
constexpr ImGuiWindowFlags PANEL_FLAGS =
    ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoFocusOnAppearing;

// The window's top panel: full width, as high as its content and at least the minimum.
float top_panel(LauncherApp& app) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float zoom = widgets::zoom();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    // Equal least and greatest widths fix the width, while the height may follow the content
    // between the panel's minimum and the whole work area.
    ImGui::SetNextWindowSizeConstraints(
        ImVec2(viewport->WorkSize.x, style::TOP_PANEL_MIN_HEIGHT * zoom),
        ImVec2(viewport->WorkSize.x, viewport->WorkSize.y));
    // Dear ImGui reads these values when the window begins, so they are pushed before it and
    // popped straight after; left in place, they would also shape windows opened from the top bar.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8 * zoom, 2 * zoom));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    // Lowers the style's general minimum window size, so that only the constraints above decide.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, style::to_vec4(style::PANEL_FILL));
    widgets::begin_window("top_panel", "top_panel", nullptr,
                          PANEL_FLAGS | ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(4);
    app.top_bar();
    const ImVec2 pos = ImGui::GetWindowPos();
    // The caller starts the central panel at this height, so the two meet without a gap.
    const float height = ImGui::GetWindowHeight();
    // The line between the panel and the rest, as panels draw it.
    ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x, pos.y + height - 1),
                                        ImVec2(pos.x + viewport->WorkSize.x, pos.y + height - 1),
                                        style::to_u32(style::NONINTERACTIVE.border), style::STROKE);
    widgets::end_window();
    return height;
}

// The central panel over the area below `top`; the caller draws into it and ends it.
void begin_central_panel(float top, ImVec2 padding, bool background) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x, viewport->WorkPos.y + top));
    ImGui::SetNextWindowSize(ImVec2(viewport->WorkSize.x, viewport->WorkSize.y - top));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, style::to_vec4(style::PANEL_FILL));
    // Without a background the window's clear colour shows around the card, which is why
    // clear_color returns the style's window colour in the launcher phase.
    widgets::begin_window("central_panel", "central_panel", nullptr,
                          PANEL_FLAGS | (background ? 0 : ImGuiWindowFlags_NoBackground));
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

// The card in which the whole main screen sits.
void card(LauncherApp& app) {
    const float zoom = widgets::zoom();
    const style::Card& c = style::CARD;
    const ImVec2 origin = ImGui::GetWindowPos();
    const ImVec2 area = ImGui::GetWindowSize();
    ImGui::SetCursorScreenPos(
        ImVec2(origin.x + c.margin_left * zoom, origin.y + c.margin_top * zoom));
    // Dear ImGui takes a child size of zero or less as "the remaining room", so a window smaller
    // than the margins must still give at least 1.
    const ImVec2 size(std::fmax(area.x - (c.margin_left + c.margin_right) * zoom, 1.0f),
                      std::fmax(area.y - (c.margin_top + c.margin_bottom) * zoom, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, style::to_vec4(c.fill));
    ImGui::PushStyleColor(ImGuiCol_Border, style::to_vec4(c.border));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, c.rounding * zoom);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, style::STROKE);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding,
                        ImVec2(c.inner_margin * zoom, c.inner_margin * zoom));
    ImGui::BeginChild("##card", size, true, ImGuiWindowFlags_AlwaysUseWindowPadding);
    // Popped before the main screen is drawn, so that the card's border, rounding and padding do
    // not pass to the child windows inside it.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    app.main_screen();
    ImGui::EndChild();
}

}  // namespace

// The marker's text is not compared with anything: being set to valid UTF-8 is enough to skip the
// updater. An unset marker is a null pointer and must be tested first.
Phase starting_phase(const char* marker) {
    if (marker == nullptr || !shared::text::is_valid_utf8(marker)) return Phase::Updater;
    return Phase::Launcher;
}

ViewportDescription window_options(Phase phase) {
    ViewportDescription v;
    if (phase == Phase::Launcher) {
        v.title = std::string(PRODUCT_NAME);
        v.width = static_cast<int>(LAUNCHER_WIDTH);
        v.height = static_cast<int>(LAUNCHER_HEIGHT);
    } else {
        v.title = std::string(PRODUCT_NAME) + " Updater";
        v.width = static_cast<int>(UPDATER_WIDTH);
        v.height = static_cast<int>(UPDATER_HEIGHT);
    }
    v.resizable = true;
    v.centered = true;
    return v;
}

UnifiedApp::UnifiedApp(config::Config config_, bool auto_launch_, Phase phase, GuiHandle gui,
                       ::launcher::update_app::app::UpdateSettings updater,
                       launcher_app::Services services)
    : config(std::move(config_)),
      launcher_initialized(phase == Phase::Launcher),
      auto_launch(auto_launch_),
      launcher_services(std::move(services)),
      gui_(std::move(gui)) {
    if (phase == Phase::Launcher) {
        // Uses gui_, because the gui parameter has already been moved from in the initialiser
        // list.
        initialize_launcher_app(*gui_);
    } else {
        // The updater gets only the language; the config stays here for the launcher that follows.
        update_app.emplace(gui_, config->lang, std::move(updater));
    }
}

void UnifiedApp::initialize_launcher_app(GuiContext&) {
    // An empty config means that the launcher has already been built, and a second call does
    // nothing.
    if (!config) return;
    launcher_app.emplace(std::move(*config), auto_launch, gui_, std::nullopt,
                         std::move(launcher_services));
    launcher_app->auth_state.qr_texture.set_uploader(textures::gl_uploader());
    // Moving out of an optional leaves it engaged, so it takes this reset for the guard above to
    // work.
    config.reset();
}

void UnifiedApp::update(GuiContext& gui) {
    draw(gui);
}

void UnifiedApp::frame_shown() {
    // run_gui sets the callback after construction, and an empty std::function would throw when
    // called.
    if (after_frame) after_frame();
}

void UnifiedApp::draw(GuiContext& gui) {
    if (launcher_initialized) {
        if (!launcher_app) return;
        // The top panel comes first because its height decides where the central panel begins.
        const float top = top_panel(*launcher_app);
        begin_central_panel(top, ImVec2(0, 0), false);
        card(*launcher_app);
        widgets::end_window();
        return;
    }
    if (!update_app) return;
    const float margin = 8 * widgets::zoom();
    begin_central_panel(0, ImVec2(margin, margin), true);
    update_app->ui();
    widgets::end_window();
    // Checked after the window has ended, because the switch destroys the updater that has just
    // drawn into it. The launcher draws for the first time in the next frame.
    if (!update_app->still_updating) switch_to_launcher(gui);
}

void UnifiedApp::switch_to_launcher(GuiContext& gui) {
    launcher_initialized = true;
    // The updater is gone before the launcher is built, so the two never exist together.
    update_app.reset();
    // Half the growth on each side keeps the window's centre in place.
    constexpr float DX = (LAUNCHER_WIDTH - UPDATER_WIDTH) / 2;
    constexpr float DY = (LAUNCHER_HEIGHT - UPDATER_HEIGHT) / 2;
    // A launcher 200 units wider than the updater moves the window 100 to the left. When the
    // position is not known, no move is sent and the window only changes its size.
    if (auto outer = gui.outer_rect())
        gui.send_command(ViewportCommand::outer_position(outer->x - DX, outer->y - DY));
    gui.send_command(ViewportCommand::inner_size(LAUNCHER_WIDTH, LAUNCHER_HEIGHT));
    gui.send_command(ViewportCommand::resizable(false));
    gui.send_command(ViewportCommand::title(std::string(PRODUCT_NAME)));
    // Consumes the stored config, so the switch can build a launcher only once.
    initialize_launcher_app(gui);
}

std::array<float, 4> UnifiedApp::clear_color(const ImGuiStyle& visuals) const {
    // Opaque in the launcher phase, and also when neither app is there to draw.
    if (launcher_initialized || !update_app) {
        const style::Rgb bg = style::from_vec4(visuals.Colors[ImGuiCol_WindowBg]);
        return {bg.r / 255.0f, bg.g / 255.0f, bg.b / 255.0f, 1.0f};
    }
    // 12, 12, 12 at alpha 180, premultiplied in 8 bits.
    constexpr int ALPHA = 180;
    // 12 × 180 / 255 is about 8.47 and rounds to 8, so each channel is 8 / 255, about 0.031,
    // beside an alpha of about 0.71. Premultiplied means that the colour is already scaled by the
    // alpha.
    const float c = std::round(12.0f * ALPHA / 255.0f) / 255.0f;
    return {c, c, c, ALPHA / 255.0f};
}

void UnifiedApp::on_exit() {
    // Only an updater still at work needs the hard exit; in the other cases the normal shutdown
    // goes on.
    if (launcher_initialized || !update_app || !update_app->still_updating) return;
    // The updater's tasks are not waited for, and no static destructor may run
    // under their threads.
    shared::logs::get("launcher::app::unified_app")->flush();
    ::_exit(0);
}

shared::Result<std::unique_ptr<UnifiedApp>> create_app(
    config::Config config, bool launch, Phase phase, const GuiHandle& gui,
    ::launcher::update_app::app::UpdateSettings updater, launcher_app::Services services) {
    // Needs a current Dear ImGui context, which is why this is called from the shell's factory and
    // not before the window exists. Style, GUI, widgets and fonts all get the same zoom, or text
    // and layout would differ in scale.
    style::apply(ImGui::GetStyle(), style::ZOOM);
    gui->set_zoom(style::ZOOM);
    widgets::set_zoom(style::ZOOM);
    // A font failure returns here, before an app is built or any of its tasks start.
    TRY(fonts::load(*ImGui::GetIO().Fonts, style::ZOOM));
    return std::make_unique<UnifiedApp>(std::move(config), launch, phase, gui, std::move(updater),
                                        std::move(services));
}

shared::Status run_gui(config::Config config, bool launch,
                       ::launcher::update_app::app::UpdateSettings updater,
                       std::function<void()> after_frame, launcher_app::Services services) {
    const Phase phase = starting_phase(std::getenv(BUILD_TOOL_MARKER));
    if (phase == Phase::Launcher)
        shared::logs::get("launcher::update_app::app")
            ->info("Running from the build tool, skipping the auto-update");
    // An icon failure returns before a window is opened.
    ViewportDescription viewport = TRY(utils::add_icon(window_options(phase)));
    // The factory captures by reference and moves config, updater, services and after_frame out of
    // this call, so it can serve once only and must not outlive run_native.
    return window_shell::run_native(
        viewport,
        [&](const GuiHandle& gui) -> shared::Result<std::unique_ptr<window_shell::ShellApp>> {
            auto app = TRY(create_app(std::move(config), launch, phase, gui, std::move(updater),
                                      std::move(services)));
            app->after_frame = std::move(after_frame);
            return std::unique_ptr<window_shell::ShellApp>(std::move(app));
        });
}

}  // namespace launcher::app::unified_app
