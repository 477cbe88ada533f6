#include "http/listener.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "callers/identification.hpp"
#include "http/connection.hpp"
#include "http/late_memory_return.hpp"
#include "http/listener_test_hooks.hpp"
#include "http/protocol_detector.hpp"
#include "platform/socket.hpp"

namespace quorvex::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

bool is_connection_error(const error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused || ec == asio::error::broken_pipe || ec == asio::error::timed_out;
}

// Connections share this many strands, taken in turn: made once at start-up,
// because Asio's strand creation is not safe against an allocation that fails
// in it (the half-made strand's destructor follows a pointer never set), and
// so that the accept path makes no strand at all. They alternate between the
// serving threads' io_contexts, one thread each, so connections spread over
// the threads in turn. Far more than connections that are busy at once, so
// that two rarely wait for each other.
constexpr std::size_t kConnectionStrands = 256;

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Accepts on the first of `contexts`; their strands alternate between them.
    Listener(std::span<asio::io_context* const> contexts, SessionContext& shared,
             std::function<void(error_code)> on_end, CallerLookup caller_lookup, std::function<void(AcceptStep)> fault)
        : acceptor_(*contexts.front()),
          retry_timer_(*contexts.front()),
          shared_(shared),
          on_end_(std::move(on_end)),
          fault_(std::move(fault)),
          caller_lookup_(std::move(caller_lookup)) {
        strands_.reserve(kConnectionStrands);
        for (std::size_t i = 0; i < kConnectionStrands; ++i) {
            strands_.push_back(asio::make_strand(*contexts[i % contexts.size()]));
        }
    }

    platform::Result<std::uint16_t> open(std::uint16_t port) {
        auto socket = platform::open_listener(kListenAddress.ipv4, port, shared_.transport.listen_backlog);
        if (!socket) return socket.error();
        error_code ec;
        acceptor_.assign(tcp::v4(), *socket, ec);
        if (ec) return platform::OsError{static_cast<std::uint32_t>(ec.value())};
        const auto bound = acceptor_.local_endpoint(ec);
        if (ec) return platform::OsError{static_cast<std::uint32_t>(ec.value())};
        return platform::Result<std::uint16_t>(boost::system::in_place_value, bound.port());
    }

    void keep(std::shared_ptr<void> part) { parts_.push_back(std::move(part)); }

    void do_accept() noexcept {
        try {
            inject(AcceptStep::arm_accept);
            pending_.emplace(strands_[next_strand_]);
            next_strand_ = (next_strand_ + 1) % strands_.size();
            // Set before the accept is started: its handler may run on another
            // thread before async_accept has returned here.
            accept_armed_ = true;
            acceptor_.async_accept(*pending_, [armed = AcceptArmed(shared_from_this())](error_code ec) mutable {
                // A throw here plays one inside Asio that destroys this handler unrun.
                armed.listener().inject(AcceptStep::register_accepted);
                const auto self = armed.disarm();
                ConnectionSocket socket = std::move(*self->pending_);
                self->pending_.reset();
                self->on_accept(ec, std::move(socket));
            });
        } catch (...) {
            accept_armed_ = false;  // no accept was started
            pending_.reset();
            retry_later();
        }
    }

private:
    // Rides in the accept's completion handler. Asio registers the accepted
    // socket with its reactor before it calls the handler, and when that
    // allocation fails, the exception unwinds out of the runtime and the
    // handler is destroyed without being called: with no next accept armed,
    // and the listener's last owner gone with the handler, the service would
    // stop accepting without a word. Destroyed unrun while an exception is
    // in flight, it re-arms instead. An accept that the runtime's end
    // destroys (no exception in flight) is let go.
    class AcceptArmed {
    public:
        explicit AcceptArmed(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}
        AcceptArmed(AcceptArmed&& other) noexcept : listener_(std::move(other.listener_)) {}
        AcceptArmed& operator=(AcceptArmed&&) = delete;
        ~AcceptArmed() {
            if (listener_ && listener_->accept_armed_ && std::uncaught_exceptions() > 0) {
                listener_->accept_armed_ = false;
                listener_->pending_.reset();
                listener_->retry_later();
            }
        }
        Listener& listener() { return *listener_; }
        std::shared_ptr<Listener> disarm() {
            listener_->accept_armed_ = false;
            return std::move(listener_);
        }

    private:
        std::shared_ptr<Listener> listener_;
    };

    void inject(AcceptStep step) {
        if (fault_) fault_(step);
    }

    void on_accept(error_code ec, ConnectionSocket socket) noexcept {
        // Every step below takes an error code rather than throwing; should one
        // throw all the same, no next accept has been started yet (do_accept,
        // retry_later and stop_accepting throw nothing), so the retry starts it.
        try {
            if (ec) {
                if (is_connection_error(ec)) return do_accept();
                return retry_later();
            }
            // Belt and braces: the core is also started with every other descriptor closed.
            (void)platform::make_non_inheritable(socket.native_handle());
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            error_code address_error;
            (void)socket.local_endpoint(address_error);
            if (address_error) {
                socket.close(ignored);
                return stop_accepting(address_error);
            }
            // Out of memory here costs this connection only: the socket closes
            // with the task that would have served it.
            try {
                inject(AcceptStep::hand_over);
                const auto executor = socket.get_executor();  // before the socket moves into the task
                // The lookup is copied: the task may outlive the listener. Empty but
                // in tests, where copying it costs nothing.
                asio::post(executor,
                           [socket = std::move(socket), &shared = shared_, lookup = caller_lookup_]() mutable noexcept {
                               try {
                                   serve_connection(std::move(socket), shared, lookup);
                               } catch (...) {  // out of memory: the connection closes unserved, the others go on
                               }
                           });
            } catch (...) {
            }
            do_accept();
        } catch (...) {
            retry_later();
        }
    }

    // Accepting resumes after a pause: what failed (descriptors, memory) is
    // more likely to be there again then than at once.
    void retry_later() noexcept {
        try {
            inject(AcceptStep::arm_retry);
            retry_timer_.expires_after(shared_.transport.accept_retry_delay);
            retry_timer_.async_wait([self = shared_from_this()](error_code) { self->do_accept(); });
        } catch (...) {
            // Nothing is left that would accept again: the service must end,
            // and say why, so that its manager starts it anew.
            stop_accepting(make_error_code(boost::system::errc::not_enough_memory));
        }
    }

    void stop_accepting(error_code reason) noexcept {
        error_code ignored;
        acceptor_.close(ignored);
        on_end_(reason);
    }

    tcp::acceptor acceptor_;
    asio::steady_timer retry_timer_;
    std::vector<ConnectionExecutor> strands_;
    std::size_t next_strand_ = 0;
    std::optional<ConnectionSocket> pending_;  // the socket the current accept fills
    bool accept_armed_ = false;                // an accept is in flight: its handler has not run yet
    SessionContext& shared_;
    std::function<void(error_code)> on_end_;
    std::function<void(AcceptStep)> fault_;
    CallerLookup caller_lookup_;                // empty: the kernel tells
    std::vector<std::shared_ptr<void>> parts_;  // what lives as long as the listener
};

}  // namespace

std::string to_text(ListenAddress address) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += std::to_string((address.ipv4 >> shift) & 0xFFU);
        text += shift == 0 ? ':' : '.';
    }
    return text + std::to_string(address.port);
}

namespace {

// Admits the connection among its caller's and starts reading it.
void admit(ConnectionSocket socket, SessionContext& shared, callers::Caller known) {
    auto caller = std::make_shared<const callers::Caller>(std::move(known));
    // A caller whose connections are all busy at its cap (or everyone's at the
    // total) loses the new one at once.
    callers::ConnectionSlot slot = shared.connections.admit(caller->account, caller->allowed);
    if (!slot.counted()) {
        error_code ignored;
        socket.close(ignored);
        return;
    }
    detect_protocol_and_serve(std::move(socket), shared, std::move(caller), std::move(slot));
}

}  // namespace

void serve_connection(ConnectionSocket socket, SessionContext& shared, const CallerLookup& lookup) {
    if (lookup) {
        callers::Caller caller = lookup(socket);  // before the socket moves on
        return admit(std::move(socket), shared, std::move(caller));
    }
    // Once per connection, before its first byte is read: the socket's owner
    // cannot change while the connection lasts.
    error_code local_error;
    error_code peer_error;
    const auto local = socket.local_endpoint(local_error);
    const auto peer = socket.remote_endpoint(peer_error);
    if (shared.identification == nullptr || local_error || peer_error || !local.address().is_v4() ||
        !peer.address().is_v4()) {
        return admit(std::move(socket), shared,
                     callers::unidentified_caller("the connection's addresses cannot be read", false));
    }
    const auto executor = socket.get_executor();
    // Held here while the lookup runs; the connection's bytes wait unread.
    auto waiting = std::make_shared<ConnectionSocket>(std::move(socket));
    shared.identification->identify(
        executor, {local.address().to_v4().to_uint(), local.port()}, {peer.address().to_v4().to_uint(), peer.port()},
        [waiting, &shared](callers::Caller caller) noexcept {
            try {
                admit(std::move(*waiting), shared, std::move(caller));
            } catch (...) {  // out of memory: the connection closes unserved, the others go on
                error_code ignored;
                waiting->close(ignored);
            }
        });
}

namespace {

platform::Result<std::uint16_t> serve_on(std::span<asio::io_context* const> contexts, SessionContext& shared,
                                         std::function<void(error_code)> on_end, ListenerOptions options) {
    auto listener = std::make_shared<Listener>(contexts, shared, std::move(on_end), std::move(options.caller_lookup),
                                               std::move(options.fault));
    // Owned by the listener, which lives as long as the runtime keeps accepting.
    auto late_return =
        std::make_shared<LateMemoryReturn>(*contexts.front(), shared.api.caller_limits.memory_return_delay);
    listener->keep(late_return);
    shared.connections.set_crowd_gone_hook([weak = std::weak_ptr<LateMemoryReturn>(late_return)] {
        if (auto late = weak.lock()) late->schedule();
    });
    auto opened = listener->open(options.port);
    if (!opened) return opened;
    listener->do_accept();
    return opened;
}

}  // namespace

platform::Result<std::uint16_t> serve_control_api(asio::io_context& context, SessionContext& shared,
                                                  std::function<void(error_code)> on_end, ListenerOptions options) {
    asio::io_context* const contexts[] = {&context};
    return serve_on(contexts, shared, std::move(on_end), std::move(options));
}

platform::Result<void> serve_control_api(std::span<asio::io_context* const> contexts, SessionContext& shared,
                                         std::function<void(error_code)> on_end) {
    auto listening = serve_on(contexts, shared, std::move(on_end), ListenerOptions{});
    if (!listening) return listening.error();
    return {};
}

}  // namespace quorvex::http
