// The JSON names a header needs to declare readers and writers, without the parser and
// writer behind them (shared/base/json.hpp and nlohmann's header, which most files need not see).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "shared/base/error.hpp"

namespace shared::json {

struct Value;
using Out = nlohmann::ordered_json;

// A value read as T (defined in shared/base/json.hpp).
template <class T>
[[nodiscard]] Result<T> read(const Value& v);

}  // namespace shared::json
