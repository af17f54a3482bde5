// Rule evaluation and the argument lists of a version.
#include "shared/base/text.hpp"
#include "shared/version/version_metadata.hpp"

namespace shared::version::version_metadata {

namespace {

// The launcher's answers to rule features.
bool feature_enabled(std::string_view name) {
    return name == "has_custom_resolution";
}

// An absent field sets no condition. The name may be the bare OS or OS and arch joined: for "osx"
// on "arm64", both "osx" and "osx-arm64" match.
bool os_matches(const Os& cond, std::string_view os, std::string_view arch) {
    if (cond.arch && *cond.arch != arch) return false;
    if (cond.name) {
        const std::string& n = *cond.name;
        // The length test comes first so that indexing n at os.size() stays in range; "osx-arm64"
        // passes with 3 + 1 + 5 = 9.
        bool with_arch = n.size() == os.size() + 1 + arch.size() && n.starts_with(os) &&
                         n[os.size()] == '-' && n.ends_with(arch);
        if (n != os && !with_arch) return false;
    }
    return true;
}

// A rule with neither OS nor features matches everywhere. A feature may be wanted as false, so a
// rule asking for an unknown feature to be off still matches.
bool rule_matches(const Rule& rule, std::string_view os, std::string_view arch) {
    if (rule.os && !os_matches(*rule.os, os, arch)) return false;
    if (rule.features) {
        for (const auto& [name, wanted] : *rule.features)
            if (feature_enabled(name) != wanted) return false;
    }
    return true;
}

// Cuts at runs of white space, so leading, trailing or doubled spaces give no empty arguments.
// Quotes have no special meaning.
std::vector<VariableArgument> split_legacy(std::string_view s) {
    std::vector<VariableArgument> out;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < s.size()) {
        // The legacy argument string may use any Unicode white space.
        std::size_t n = text::space_at(s, i);
        if (n > 0) {
            if (in_word) out.emplace_back(std::string(s.substr(start, i - start)));
            in_word = false;
            i += n;
        } else {
            if (!in_word) start = i;
            in_word = true;
            ++i;
        }
    }
    // The last word has no white space after it to close it in the loop.
    if (in_word) out.emplace_back(std::string(s.substr(start)));
    return out;
}

ComplexArgument windows_only(ArgumentValue value) {
    Rule rule{.action = "allow", .os = Os{.name = "windows", .arch = std::nullopt}, .features = {}};
    return ComplexArgument{.value = std::move(value), .rules = {std::move(rule)}};
}

}  // namespace

// A matching rule with an action other than "allow" wins wherever it stands: an allow for all plus
// a "disallow" for "osx" gives false on "osx" in either order. An empty list, or one where nothing
// matches, gives false.
bool rules_apply(const std::vector<Rule>& rules, std::string_view os, std::string_view arch) {
    bool result = false;
    for (const Rule& rule : rules) {
        if (!rule_matches(rule, os, arch)) continue;
        if (rule.action != "allow") return false;
        result = true;
    }
    return result;
}

// Other architectures leave the name bare: "linux" with "arm64" gives "linux-arm64", with "x86_64"
// just "linux".
std::string get_arch_os_name(std::string_view os, std::string_view arch) {
    std::string key(os);
    if (arch == "arm64")
        key += "-arm64";
    else if (arch == "arm32")
        key += "-arm32";
    return key;
}

// Absent rules admit the library everywhere, while a present but empty list admits it nowhere.
bool Library::applies_to_os(std::string_view os, std::string_view arch) const {
    return !rules || rules_apply(*rules, os, arch);
}

// The views point into this argument's own strings, so it must outlive them and stay unchanged.
std::vector<std::string_view> VariableArgument::get_matching_values(std::string_view os,
                                                                    std::string_view arch) const {
    if (const auto* plain = std::get_if<std::string>(&value)) return {*plain};
    const auto& complex = std::get<ComplexArgument>(value);
    if (!rules_apply(complex.rules, os, arch)) return {};
    if (const auto* one = std::get_if<std::string>(&complex.value.value)) return {*one};
    const auto& list = std::get<std::vector<std::string>>(complex.value.value);
    return {list.begin(), list.end()};
}

const std::vector<VariableArgument>& legacy_jvm_args() {
    // Built once, on the first call. Order matters: "-cp" must stay directly before the class path
    // it takes.
    static const std::vector<VariableArgument> args{
        windows_only(ArgumentValue{"-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw."
                                   "exe_minecraft.exe.heapdump"}),
        windows_only(
            ArgumentValue{std::vector<std::string>{"-Dos.name=Windows 10", "-Dos.version=10.0"}}),
        std::string("-Djava.library.path=${natives_directory}"),
        std::string("-Dminecraft.launcher.brand=${launcher_name}"),
        std::string("-Dminecraft.launcher.version=${launcher_version}"),
        std::string("-cp"),
        std::string("${classpath}"),
    };
    return args;
}

// The structured arguments win when both forms are present. The legacy string holds game arguments
// only, so the JVM list is supplied here.
Result<Arguments> VersionMetadata::get_arguments() const {
    if (arguments) return *arguments;
    if (minecraft_arguments)
        return Arguments{.game = split_legacy(*minecraft_arguments), .jvm = legacy_jvm_args()};
    return fail("Version {} has neither arguments nor minecraftArguments", id);
}

}  // namespace shared::version::version_metadata
