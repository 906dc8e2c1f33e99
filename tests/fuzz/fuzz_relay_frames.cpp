// The relay's frames, one per line, through what the relay client does with them: the frame
// reading, the control events' fields and the chunked transfer with its clock moved by the input.
// Whatever the relay sends, every answer goes out as JSON, at most one transfer is open, and a
// finished transfer hands on exactly the FULL_SYNC whose bytes were sent.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <remote_lyrics_messages.hpp>
#include <remote_lyrics_sync.hpp>
#include <util/json.hpp>

namespace remote = qd::remote_lyrics;

namespace {

void check_control(const remote::json& event) {
    auto w = remote::read_welcome(event);
    if (w.screens < 1 || (w.role && *w.role != "owner" && *w.role != "viewer"))
        std::abort();
    if (w.capabilities && !w.capabilities->is_object())
        std::abort();
    auto screens = remote::read_screens_changed(event);
    if (screens && *screens < 0)
        std::abort();
    if (remote::revocation_reason(event).empty())
        std::abort();
    (void)remote::detail_revokes(remote::error_detail(event));
}

void check_outcome(const remote::sync_receiver& sync, remote::sync_receiver::outcome out) {
    for (const auto& m : out.uplink) {
        (void)m.dump(); // strict UTF-8: what the sender would write
        const auto type = remote::type_of(m);
        if (type != "SYNC_ACK" && type != "SYNC_ERROR")
            std::abort();
    }
    if (out.full_sync) {
        if (remote::kind_of(out.full_sync->value) != remote::frame_kind::full_sync)
            std::abort();
        if (qd::util::parse_json_exact(out.full_sync->text) != out.full_sync->value)
            std::abort();
        if (sync.transfer_id())
            std::abort(); // a finished transfer is closed
    }
    if (sync.transfer_id().has_value() != sync.deadline().has_value())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    remote::sync_receiver sync;
    remote::epoch_table epochs;
    auto now = remote::sync_receiver::clock::time_point{};
    while (!input.empty()) {
        auto eol = input.find('\n');
        std::string_view line = input.substr(0, eol);
        input.remove_prefix(eol == std::string_view::npos ? input.size() : eol + 1);
        // "+N" moves the clock N seconds and lets the expiry timer go off.
        if (line.size() >= 2 && line[0] == '+' && line[1] >= '0' && line[1] <= '9') {
            now += std::chrono::seconds((line[1] - '0') * 10);
            check_outcome(sync, sync.expire(now));
            continue;
        }
        auto msg = remote::read_frame(std::string(line));
        if (!msg)
            continue;
        if (!msg->value.is_object() || msg->text != line)
            std::abort();
        switch (remote::kind_of(msg->value)) {
        case remote::frame_kind::control:
            check_control(msg->value);
            break;
        case remote::frame_kind::sync:
            check_outcome(sync, sync.handle(msg->value, now));
            break;
        case remote::frame_kind::full_sync: {
            auto id = msg->value.find("songInstanceId");
            if (id != msg->value.end() && id->is_string() && !id->get<std::string>().empty()) {
                auto earlier = epochs.admit(id->get<std::string>());
                if (!earlier && epochs.current() != id->get<std::string>())
                    std::abort();
            }
            break;
        }
        default:
            break;
        }
    }
    return 0;
}
