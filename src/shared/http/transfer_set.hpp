// Many HTTP transfers driven together on one thread (one curl multi handle).
//
// Transfers to one server share connections and, over HTTP/2, multiplex on one.
// A set belongs to the thread that calls `run`; only `wake` may be called from
// elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "shared/http/http.hpp"

namespace shared::http {

// Told each time a transfer's request is about to be sent, on a connection that this
// transfer opened (`fresh`) or one that an earlier transfer left open. Must not throw.
class RequestObserver {
  public:
    virtual ~RequestObserver() = default;
    virtual void on_request(bool fresh) noexcept = 0;
};

class TransferSet {
  public:
    using Id = std::uint64_t;

    // `stop` aborts every transfer of the set: they end with the cancelled error.
    explicit TransferSet(const Client& client, std::stop_token stop = {});
    ~TransferSet();
    TransferSet(const TransferSet&) = delete;
    TransferSet& operator=(const TransferSet&) = delete;

    // Starts `request`; its body goes to `sink`, which must outlive the transfer.
    // With `error_for_status`, 400..599 ends the transfer with the status error and
    // the sink sees nothing of that response.
    Status add(Id id, const Request& request, StreamSink& sink, bool error_for_status = true,
               RequestObserver* observer = nullptr);
    // Drops a transfer that has not ended; nothing is reported for it.
    void remove(Id id);
    std::size_t size() const;

    struct Done {
        Id id;
        Status result;
    };
    // Moves every transfer forward, waiting at most `timeout` for activity, and
    // gives the transfers that ended (possibly none).
    std::vector<Done> run(std::chrono::milliseconds timeout);
    // Keeps at most `n` connections open (busy or idle): as transfers end, the idle
    // ones past it close, oldest first. For a server that serves only so many
    // connections at once, where an idle one holds a place that another would wait for.
    void limit_connections(std::size_t n);
    // Closes the set's idle connections when it has no transfers (false otherwise), so
    // that they no longer hold places of a server that serves only so many.
    bool close_connections();
    // Closes the set's idle connections while transfers run, and gives how many: none
    // while a transfer is still being connected, whose socket is not yet told apart
    // from the idle ones. Each closes at most once; curl drops it on its next look.
    std::size_t close_idle_connections();
    // Some connection of the set is open and carries no transfer: the next transfer to
    // its server goes out on it rather than on a new one.
    bool has_idle_connection() const;
    // Makes a `run` that waits return now; callable from any thread.
    void wake();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace shared::http
