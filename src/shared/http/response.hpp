// What the HTTP client receives in one piece.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/base/error.hpp"
#include "shared/base/json_fwd.hpp"
#include "shared/http/request.hpp"

namespace shared::http {

struct Response {
    int status = 0;
    std::string url;  // after redirects
    Headers headers;  // of the final response, in order
    std::string body;

    // The first header of that name, compared without case.
    std::optional<std::string> header(std::string_view name) const;
    // A status error for 400..599.
    Status error_for_status() const;
    // The body as JSON; a failure is a Decode error that carries the JSON error's text.
    // Both need shared/base/json.hpp where they are called; this header leaves nlohmann out.
    Result<json::Value> json() const;
    template <class T, class Self = Response>
    Result<T> json_as() const {
        const Self& self = *this;
        auto v = TRY(self.json());
        auto r = json::read<T>(v);
        if (!r) return fail(self.decode_error(std::move(r).error()));
        return r;
    }

  private:
    Error decode_error(Error cause) const;
};

}  // namespace shared::http
