#include "http/late_memory_return.hpp"

#include <boost/asio/post.hpp>

#include "platform/memory.hpp"

namespace quorvex::http {

void LateMemoryReturn::schedule() noexcept {
    try {
        boost::asio::post(timer_.get_executor(), [self = shared_from_this()] {
            self->timer_.expires_after(self->delay_);  // a later crowd moves it on
            self->timer_.async_wait([](boost::system::error_code ec) {
                if (!ec) platform::return_free_memory();
            });
        });
    } catch (...) {  // out of memory: the return on the spot has been done
    }
}

}  // namespace quorvex::http
