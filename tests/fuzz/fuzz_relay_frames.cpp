// The relay's frames, one per line, through what the relay client does with them: the frame
// reading, the cleaning of a secret, the control events' fields and the chunked transfer with its
// clock moved by the input. Whatever the relay sends, every answer goes out as JSON, at most one
// transfer is open, a finished transfer hands on a FULL_SYNC, and what a page would be shown
// reads back as the cleaned value and holds the secret in no form.
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <remote_lyrics_messages.hpp>
#include <remote_lyrics_sync.hpp>
#include <util/json.hpp>

namespace remote = qd::remote_lyrics;

namespace {

const std::vector<std::string> SECRETS = {"k+/=9"};

// Whether a text holds the secret: plain, or percent-encoded with hex digits in either case.
bool holds_secret(std::string_view text) {
    if (text.find(SECRETS[0]) != std::string_view::npos)
        return true;
    const std::string_view encoded = "k%2b%2f%3d9";
    for (std::size_t at = 0; at + encoded.size() <= text.size(); ++at) {
        std::size_t i = 0;
        for (; i < encoded.size(); ++i) {
            const char c = text[at + i];
            const bool hex_digit = i % 3 != 1 && i > 0 && i < encoded.size() - 1;
            if (c != encoded[i] && !(hex_digit && std::tolower(c) == encoded[i]))
                break;
        }
        if (i == encoded.size())
            return true;
    }
    return false;
}

// The text a page would be shown of a message: the cleaned value written anew.
void check_shown(remote::json value) {
    const remote::relay_message m(std::move(value), SECRETS);
    if (qd::util::parse_json_exact(m.text()) != m.value() || holds_secret(m.text()))
        std::abort();
}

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
        check_shown(out.full_sync->value);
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
        auto msg = remote::read_frame(line);
        if (!msg)
            continue;
        if (!msg->is_object())
            std::abort();
        check_shown(*msg);
        switch (remote::kind_of(*msg)) {
        case remote::frame_kind::control:
            check_control(*msg);
            break;
        case remote::frame_kind::sync:
            check_outcome(sync, sync.handle(*msg, now));
            break;
        case remote::frame_kind::full_sync: {
            auto id = msg->find("songInstanceId");
            if (id != msg->end() && id->is_string() && !id->get<std::string>().empty()) {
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
