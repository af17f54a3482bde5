// What the HTTP client sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shared::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name, compared without case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;

    static Request get(std::string url, Headers headers = {});
    static Request post(std::string url, std::string body, Headers headers = {});
};

}  // namespace shared::http
