// The new-instance window's drawing.
#include <algorithm>

#include "launcher/app/new_instance_state.hpp"
#include "launcher/ui/widgets.hpp"
#include "shared/base/names.hpp"
#include "shared/paths/paths.hpp"

namespace launcher::app::new_instance_state {

namespace {

using M = lang::LangMessage::Kind;
std::string new_instance_text(M kind, lang::Lang lang) {
    // The message is built afresh on each call, so a change of language shows in the next frame.
    return lang::LangMessage(kind).to_string(lang);
}

// The load's text and Retry; true when the window goes on.
template <class T>
bool render_load(const NewInstanceMetadataState<T>& state, bool running, lang::Lang lang,
                 bool& retry) {
    using Kind = typename NewInstanceMetadataState<T>::Kind;
    // Loaded is the one kind that returns true. The callers dereference the state's value right
    // after that, so they must return on false.
    switch (state.kind) {
        case Kind::Loaded:
            return true;
        case Kind::NotLoaded:
            // A load that is neither done nor running draws no text at all, and the window then
            // ends after the rows above.
            if (running) widgets::label(new_instance_text(M::LoadingMetadata, lang));
            return false;
        case Kind::Offline:
        case Kind::Error: {
            widgets::Row row;
            widgets::label(new_instance_text(
                state.kind == Kind::Offline ? M::MetadataErrorOffline : M::MetadataFetchError,
                lang));
            // The flag is raised here but not lowered, so a request that was already set earlier
            // in the same frame survives a frame without a click.
            if (widgets::button(new_instance_text(M::Retry, lang))) retry = true;
            return false;
        }
    }
    // A kind outside the cases above counts as not loaded.
    return false;
}

// A combo as wide as what its row leaves.
bool combo(std::string_view id, const std::string& selected, const std::vector<std::string>& list,
           int& index) {
    // Items keep the order and length of the list, so an index from the combo is an index into the
    // caller's own vector.
    std::vector<widgets::ComboItem> items;
    items.reserve(list.size());
    for (const std::string& text : list) items.push_back({text, false});
    return widgets::combo(id, selected, items, index,
                          {.selected_colour = std::nullopt, .empty_text = {}, .fill_width = true});
}

// The first position of the value, or -1 when the list lacks it. In {"Vanilla", "Fabric"},
// "Fabric" gives 1. Callers test for index >= 0 before they use it as a subscript.
int index_of(const std::vector<std::string>& list, const std::string& value) {
    auto it = std::find(list.begin(), list.end(), value);
    return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

}  // namespace

// Draws from the top down, and each early return leaves out everything below it: the version row
// needs the list of all versions, the loader rows need the chosen version's metadata, and the
// create button needs a name and a known loader. Choices go straight into params, while work to be
// started or stopped is just flagged in intents.
void NewInstanceState::render_new_instance_window(lang::Lang lang,
                                                  std::span<const std::string> taken_names) {
    {
        widgets::Row row;
        widgets::label(new_instance_text(M::NewInstanceName, lang));
        // The name row comes before the first load check, so a name can be typed while the
        // metadata is still loading or has failed.
        widgets::text_field("instance_name", params.instance_name);
    }
    if (!render_load(all_versions_metadata, all_versions_task.has_value(), lang, intents.retry_all))
        return;
    const AllVersionsMetadata& all = *all_versions_metadata.value;

    {
        std::vector<std::string> versions;
        versions.reserve(all.vanilla_manifest.versions.size());
        for (const auto& v : all.vanilla_manifest.versions) versions.push_back(v.get_name());
        widgets::Row row;
        widgets::label(new_instance_text(M::GameVersion, lang));
        int index = index_of(versions, params.game_version);
        // Picking the version already chosen must change nothing, or the loaded metadata would be
        // thrown away and fetched again.
        if (combo("versions", params.game_version, versions, index) && index >= 0 &&
            versions[index] != params.game_version) {
            params.game_version = versions[index];
            // The metadata and the loader choice belong to the version just left, so they are
            // dropped together with the request for a new fetch.
            per_version_metadata = {};
            params.loader_name = "Vanilla";
            params.loader_version.clear();
            intents.fetch_per_version = true;
        }
    }
    if (!render_load(per_version_metadata, per_version_task.has_value(), lang,
                     intents.fetch_per_version))
        return;

    // The list lives for this one call. It is not changed after this, so the pointers that
    // offer_of hands out stay valid until the function returns, but must not be kept longer.
    const std::vector<LoaderOffer> loaders =
        loader_offers(all, *per_version_metadata.value, params.game_version);
    const auto offer_of = [&](const std::string& loader) -> const LoaderOffer* {
        for (const LoaderOffer& o : loaders)
            if (o.name == loader) return &o;
        return nullptr;
    };

    {
        // Vanilla is put in front by hand, so positions here are one higher than in loaders: index
        // 1 is the first offer. The index may therefore be used on names, not on loaders.
        std::vector<std::string> names{"Vanilla"};
        for (const LoaderOffer& o : loaders) names.push_back(o.name);
        widgets::Row row;
        widgets::label(new_instance_text(M::Loader, lang));
        int index = index_of(names, params.loader_name);
        if (combo("loaders", params.loader_name, names, index) && index >= 0 &&
            names[index] != params.loader_name) {
            params.loader_name = names[index];
            // A version of one loader means nothing to another. The empty field is filled with the
            // new loader's default further down, in the same frame.
            params.loader_version.clear();
        }
    }

    // Looked up after the combo, so a loader picked in this frame already gets its version row.
    // Null means that no offer has that name.
    const LoaderOffer* loader = offer_of(params.loader_name);
    if (loader) {
        if (params.loader_version.empty()) params.loader_version = loader->default_version;
        widgets::Row row;
        widgets::label(new_instance_text(M::LoaderVersion, lang));
        // The index is found in versions, but the combo lists shown, so both must have the same
        // length and order: entry 2 of shown labels entry 2 of versions. What is stored comes from
        // versions, not from the label.
        int index = index_of(loader->versions, params.loader_version);
        if (combo("loader_versions", params.loader_version, loader->shown, index) && index >= 0)
            params.loader_version = loader->versions[index];
    }

    if (params.instance_name.empty()) return;
    // A loader that this game version does not offer ends the window here, without a create
    // button.
    if (params.loader_name != "Vanilla" && !loader) return;
    // Every name in the store counts, in any letter case: instances sharing a name
    // would share their files.
    if (!shared::names::check_name_free(params.instance_name, taken_names)) {
        widgets::label(new_instance_text(M::InstanceNameExists, lang));
        return;
    }

    // While a creation runs, Cancel takes the place of the create button, so a second creation
    // cannot be requested from this window.
    if (create_task) {
        widgets::Row row;
        widgets::label(new_instance_text(M::CreatingInstance, lang));
        if (widgets::button(new_instance_text(M::Cancel, lang))) intents.cancel = true;
    } else {
        // The name becomes a directory: one plain name only.
        const bool usable = shared::paths::is_plain_component(params.instance_name);
        if (widgets::button(new_instance_text(M::CreateInstance, lang), usable))
            intents.create = true;
        // The last attempt's failure is drawn only while no creation runs, and other statuses draw
        // nothing.
        if (create_status == CreateStatus::Offline)
            widgets::label(new_instance_text(M::InstanceGenerateErrorOffline, lang));
        else if (create_status == CreateStatus::Error)
            widgets::label(new_instance_text(M::InstanceGenerateError, lang));
    }
    if (create_task && (params.loader_name == "Forge" || params.loader_name == "NeoForge"))
        widgets::label(new_instance_text(M::LongTimeWarning, lang));
}

}  // namespace launcher::app::new_instance_state
