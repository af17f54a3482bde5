// Every UI text, in English and Russian.
#pragma once

namespace launcher::lang {

// The UI language; the configuration stores it as "English" or "Russian".
enum class Lang { English, Russian };

}  // namespace launcher::lang
