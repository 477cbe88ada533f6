#include "http/protocol_detector.hpp"

#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/http1_session.hpp"
#include "http/http2_session.hpp"
#include "http/protocol_detection.hpp"

namespace quorvex::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Reads the first bytes of a connection until its protocol is known, then hands
// the connection and everything read so far to that protocol.
class ProtocolDetector : public std::enable_shared_from_this<ProtocolDetector> {
public:
    ProtocolDetector(ConnectionSocket socket, SessionContext& shared, callers::SharedCaller caller,
                     callers::ConnectionSlot slot)
        : slot_(std::move(slot)),
          socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          shared_(shared),
          caller_(std::move(caller)) {}

    void run() {
        // Not past detection yet: idle, the first to go when its caller needs room.
        slot_.set_closer([weak = weak_from_this(), executor = socket_.get_executor()] {
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) {
                    error_code ignored;
                    self->socket_.close(ignored);
                    self->timer_.cancel();
                }
            });
        });
        timer_.expires_after(shared_.transport.detection_timeout);
        timer_.async_wait([weak = weak_from_this()](error_code ec) {
            if (auto self = weak.lock(); self && !ec) self->socket_.close(ec);
        });
        do_read();
    }

private:
    void do_read() {
        socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
            if (ec) return;  // closing the socket is the destructor's work
            // Whatever the first bytes make a session throw ends this connection
            // only; the socket closes with the last owner of the session.
            try {
                self->buffer_.commit(n);
                self->on_read();
            } catch (...) {
                self->socket_.close(ec);
            }
        });
    }

    void on_read() {
        const auto data = buffer_.cdata();
        switch (detect_protocol({static_cast<const char*>(data.data()), data.size()})) {
            case DetectedProtocol::undecided: return do_read();
            case DetectedProtocol::http1:
                timer_.cancel();
                return start_http1_session(std::move(socket_), std::move(buffer_), shared_, std::move(caller_),
                                           std::move(slot_));
            case DetectedProtocol::http2:
                timer_.cancel();
                return start_http2_session(std::move(socket_), std::move(buffer_), shared_, std::move(caller_),
                                           std::move(slot_));
        }
    }

    callers::ConnectionSlot slot_;  // first: given back last, once the rest has gone
    ConnectionSocket socket_;
    ConnectionTimer timer_;
    boost::beast::flat_buffer buffer_;
    SessionContext& shared_;
    callers::SharedCaller caller_;
};

}  // namespace

void detect_protocol_and_serve(ConnectionSocket socket, SessionContext& shared, callers::SharedCaller caller,
                               callers::ConnectionSlot slot) {
    std::make_shared<ProtocolDetector>(std::move(socket), shared, std::move(caller), std::move(slot))->run();
}

}  // namespace quorvex::http
