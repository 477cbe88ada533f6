#include "service/hub/core_handlers.hpp"

#include "service/hub/allowed_digest.hpp"
#include "service/hub/core_slot.hpp"
#include "service/hub/digest_gate.hpp"
#include "service/hub/log_ring.hpp"

namespace quorvex::hub {

Handlers core_handlers() {
    return Handlers{
        std::string(kAllowedDigest),
        [](StartParams params) { return handle_start(params, kAllowedDigest); },
        [] { return stop_core(); },
        [] { return render_logs(); },
    };
}

}  // namespace quorvex::hub
