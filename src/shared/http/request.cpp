#include "shared/http/request.hpp"

namespace shared::http {

Request Request::get(std::string url, Headers headers) {
    Request r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
}

Request Request::post(std::string url, std::string body, Headers headers) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

}  // namespace shared::http
