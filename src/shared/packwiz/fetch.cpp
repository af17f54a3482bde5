/*
 * Fetches a pack's documents into memory under a size limit and builds the URLs they come from.
 * `fetch_bytes` reads one body through `CappedBody`; `fetch_pack` adds the UTF-8 check and TOML
 * parsing. `fetch_metafiles` runs many such bodies through one transfer set, keeping up to a fixed
 * number in flight and starting the next as one finishes. There the order is size, digest, UTF-8,
 * then parsing, so bytes with the wrong digest never reach the parser.
 */
#include "shared/packwiz/fetch.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include "shared/base/text.hpp"
#include "shared/files/hashing.hpp"
#include "shared/http/encoding.hpp"
#include "shared/http/transfer_set.hpp"

namespace shared::packwiz::fetch {

namespace {

// Without a '?' or '#' the search gives npos, and `substr` then keeps the whole URL.
std::string without_query(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

Error document_error(DocumentError::Kind kind, std::string_view url) {
    return Error(DocumentError{kind, without_query(url)});
}

// Keeps a body in memory up to the document limit.
class CappedBody final : public http::StreamSink {
  public:
    // The URL is kept for error messages and, in `fetch_metafiles`, as the request's own address.
    explicit CappedBody(std::string url) : url_(std::move(url)) {}

    // Refuses an oversized document before its body is read. The length header may be absent, so
    // `on_chunk` counts as well.
    Status on_head(const http::ResponseHead& head) override {
        if (head.content_length && *head.content_length > MAX_DOCUMENT_BYTES) {
            return fail(document_error(DocumentError::Kind::TooLarge, url_));
        }
        return {};
    }
    Status on_chunk(std::string_view chunk) override {
        // Written as a subtraction so that no sum can overflow; `body_` never exceeds the limit,
        // so the difference cannot wrap. With 16777000 of 16777216 bytes held, a chunk of 216 fits
        // and one of 217 is refused.
        if (chunk.size() > MAX_DOCUMENT_BYTES - body_.size()) {
            return fail(document_error(DocumentError::Kind::TooLarge, url_));
        }
        body_.append(chunk);
        return {};
    }

    const std::string& url() const { return url_; }
    // Moves the body out, so it is to be called once, after the transfer has finished.
    std::string take() { return std::move(body_); }

  private:
    std::string url_;
    std::string body_;
};

Result<model::Metafile> read_metafile_body(const std::string& url, const std::string& body) {
    if (!text::is_valid_utf8(body)) return fail(document_error(DocumentError::Kind::NotUtf8, url));
    return model::read_metafile(body);
}

}  // namespace

std::string error_display(const DocumentError& e) {
    switch (e.kind) {
        case DocumentError::Kind::TooLarge:
            return fmt::format("Document is larger than {} bytes: {}", MAX_DOCUMENT_BYTES, e.url);
        case DocumentError::Kind::NotUtf8:
            return fmt::format("Document is not valid UTF-8: {}", e.url);
    }
    // Reached only by a value outside the enum; the switch covers both kinds.
    return "Unreadable document";
}

std::string error_debug(const DocumentError& e) {
    switch (e.kind) {
        case DocumentError::Kind::TooLarge:
            return fmt::format("TooLarge {{ url: \"{}\" }}", e.url);
        case DocumentError::Kind::NotUtf8:
            return fmt::format("NotUtf8 {{ url: \"{}\" }}", e.url);
    }
    return "DocumentError";
}

Result<std::string> fetch_bytes(const http::Client& client, const std::string& url,
                                std::stop_token stop) {
    // The sink lives on this stack frame and is read only after `get_stream` has returned success,
    // so a partial body is never handed out.
    CappedBody body(url);
    TRY(client.get_stream(url, body, {}, std::move(stop)));
    return body.take();
}

Result<model::PackToml> fetch_pack(const http::Client& client, const std::string& url,
                                   std::stop_token stop) {
    const std::string bytes = TRY(fetch_bytes(client, url, std::move(stop)));
    if (!text::is_valid_utf8(bytes)) return fail(document_error(DocumentError::Kind::NotUtf8, url));
    return model::read_pack_toml(bytes);
}

// The query is cut before the last '/' is sought, so a slash inside it does not count:
// "x/p/pack.toml?v=a/b" gives "x/p". A URL without any '/' comes back whole, less its query.
std::string pack_base_url(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    const std::size_t slash = url.rfind('/');
    if (slash == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, slash));
}

std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // The path is a file path, not URL text: a space, '#', '?' or '%' in a file name
    // is part of the name. A '\' separates like '/', as it does for the install
    // paths and as URL parsers of web hosts read it.
    std::string out(base);
    std::size_t start = 0;
    // Each piece is encoded separately, so the separators stay as '/' while a '#' inside a name
    // becomes "%23". "mods\a#b.jar" on base "x/p" gives "x/p/mods/a%23b.jar"; an empty path gives
    // "x/p/".
    for (;;) {
        const std::size_t at = path.find_first_of("/\\", start);
        out += '/';
        out += http::url_encode(path.substr(start, at - start));  // npos: to the end
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Returns either every metafile or the first error, never a partial list. An empty `paths` returns
// before any transfer set is made.
Result<std::vector<std::pair<std::string, model::Metafile>>> fetch_metafiles(
    const http::Client& client, const std::string& base, std::vector<std::string> paths,
    std::stop_token stop, std::vector<std::pair<std::string, files::HashAlgo>> digests) {
    std::vector<std::pair<std::string, model::Metafile>> out;
    if (paths.empty()) return out;
    out.reserve(paths.size());

    // All requests are driven together on this thread; ids are indexes into `paths`.
    http::TransferSet set(client, stop);
    // The set is given a reference to each body, so bodies live on the heap: their addresses stay
    // the same when the owning pointer moves into the map.
    std::map<http::TransferSet::Id, std::unique_ptr<CappedBody>> running;
    std::size_t next = 0;
    // Transfers are removed from the set before their bodies are freed; the other order would
    // leave the set with dangling sinks.
    const auto abort_all = [&] {
        for (const auto& [id, body] : running) set.remove(id);
        running.clear();
    };
    const auto start_next = [&]() -> Status {
        const std::size_t i = next++;
        auto body = std::make_unique<CappedBody>(join_url(base, paths[i]));
        // The id enters `running` only once the set has accepted it, so `abort_all` never removes
        // a request that was not added.
        const Status added = set.add(i, http::Request::get(body->url()), *body);
        if (!added) return added;
        running.emplace(i, std::move(body));
        return {};
    };

    // Fills the first window: with 50 paths, 20 requests start and `next` stands at 20.
    while (next < paths.size() && running.size() < METAFILE_WINDOW) {
        if (Status s = start_next(); !s) {
            abort_all();
            return fail(std::move(s).error());
        }
    }
    while (!running.empty()) {
        for (auto& done : set.run(std::chrono::milliseconds(1000))) {
            // Extracting frees the slot in the window and keeps the body alive for the rest of
            // this pass.
            auto node = running.extract(done.id);
            if (node.empty()) continue;
            // A placeholder, since a `Result` needs some value; both branches below replace it or
            // return.
            Result<model::Metafile> meta = fail(Error::message("no response"));
            if (done.result) {
                const std::string body = node.mapped()->take();
                // With no digests, or fewer than paths, the metafiles beyond the list are read
                // without this comparison.
                if (done.id < digests.size()) {
                    const auto& [expected, algo] = digests[done.id];
                    const std::string actual = files::hash_bytes(body, algo);
                    if (expected != actual) {  // as exact as the index's own check
                        abort_all();
                        return fail("Metafile {} hash mismatch (expected {}, got {})",
                                    paths[done.id], expected, actual);
                    }
                }
                meta = read_metafile_body(node.mapped()->url(), body);
            } else {
                meta = fail(std::move(done.result).error());
            }
            if (!meta) {
                abort_all();
                return fail(std::move(meta).error());
            }
            out.emplace_back(paths[done.id], std::move(*meta));
            // One request finished, so one starts; the number in flight stays at the window until
            // the paths run out.
            if (next < paths.size()) {
                if (Status s = start_next(); !s) {
                    abort_all();
                    return fail(std::move(s).error());
                }
            }
        }
    }
    return out;
}

}  // namespace shared::packwiz::fetch
