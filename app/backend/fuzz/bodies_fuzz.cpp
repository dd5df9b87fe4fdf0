// Request bodies and answers the gate and the transport read: the TONE3000 exchange
// body, the FX Builder skip decision, preset-builder limit and conflict answers and the
// selection query. Refusals are exceptions of the documented kinds; nothing crashes.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "app/backend/request.hpp"
#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "engine/json/json.hpp"

using namespace orvex::plugin::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string api = cloud_settings()->api_base;
    const auto guarded = [](auto&& f) {
        try {
            f();
        } catch (const std::runtime_error&) {  // the gate's texts and the JSON reader's errors
        } catch (const std::out_of_range&) {   // a missing member
        } catch (const std::bad_variant_access&) {
        }
    };
    guarded([&] { tone_exchange_body(text); });
    guarded([&] {
        Request r;
        r.resource = Resource::fx_tone3000_skip;
        r.url = api + "/ai/desktop/tone3000/skip";
        r.max_bytes = 1024;
        r.bearer = "token";
        r.body = text;
        validate_request(r);
    });
    guarded([&] { preset_request_limit(text); });
    Request turn;
    turn.resource = Resource::preset_builder_write;
    turn.url = api + "/api/preset-builder/conversations/0f8fad5b-d9cb-469f-a165-70867728950e/turns";
    turn.prefer_async = true;
    is_preset_turn_revision_conflict(turn, 409, text);
    guarded([&] { tone_selection_query(api + "/tone3000/select-url?" + text); });
    return 0;
}
