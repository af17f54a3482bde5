#include "launcher/interrupt.hpp"

#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "shared/logs.hpp"

namespace launcher::utils {

shared::Status set_sigint_handler() {
    // Both live until the process ends: the waiting thread is never joined.
    static auto* io = new boost::asio::io_context;
    static auto* signals = new boost::asio::signal_set(*io);
    boost::system::error_code ec;
    signals->add(SIGINT, ec);
    if (ec)
        return shared::fail(shared::io_error(std::error_code(ec.value(), std::system_category()))
                                .context("Error setting Ctrl-C handler"));
    signals->async_wait([](const boost::system::error_code& error, int) {
        if (error) return;
        shared::logs::get("launcher::utils")->info("Exiting...");
        // At once: nothing is saved or wound down, and no destructor races the
        // threads that are still running.
        std::_Exit(0);
    });
    std::thread([] { io->run(); }).detach();
    return {};
}

}  // namespace launcher::utils
