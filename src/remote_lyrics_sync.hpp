#pragma once
// The relay client's chunked full-lyrics transfer: at most one transfer at a time, its chunks held
// in one buffer of its payload size, checked as they come and reassembled into the FULL_SYNC they
// carry. No I/O: the caller sends the answers, keeps the expiry timer and hands the FULL_SYNC on.
// Event loop only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include <nlohmann/json.hpp>

namespace qd::log {
class logger;
}

namespace qd::remote_lyrics {

using json = nlohmann::ordered_json;

// The relay client's logger ("qd.remote"), shared by its parts.
const std::shared_ptr<log::logger>& logger();

inline constexpr std::uint64_t MAX_REASSEMBLY_BYTES = 8388608;
// What the relay is told to cut a transfer into; not enforced on receipt.
inline constexpr std::uint64_t CHUNK_BYTES = 24576;
// The most missing ranges one acknowledgement lists.
inline constexpr std::size_t MAX_MISSING_RANGES = 128;

// The largest message the screen takes from the relay, as its capabilities announce; a larger
// one ends the link.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 65536;
// The most chunks one transfer may be cut into. The relay is asked for chunks of CHUNK_BYTES
// (342 for the largest payload); far smaller ones only multiply the acknowledgements, each of
// which lists every chunk held.
inline constexpr std::uint64_t MAX_CHUNK_COUNT = 1024;

// A relay's JSON text read without losing what its numbers say: integers past 64 bits keep their
// digits (util::parse_json_exact), and so does a number past the double range, which the parser
// alone refuses, as a raw node (is_big_integer holds for an integer). Discarded when the text is
// not JSON.
json parse_relay_json(std::string_view text);

// Which chunks of a transfer are held: one bit per chunk.
class chunk_set {
public:
    explicit chunk_set(std::uint64_t count = 0);
    std::uint64_t count() const { return count_; }
    std::uint64_t held() const { return held_; }
    bool has(std::uint64_t index) const;
    void add(std::uint64_t index);
    // Each maximal run of missing indices as [first, last], ascending, at most `limit` runs.
    json missing_ranges(std::size_t limit = MAX_MISSING_RANGES) const;
    // The held indices, ascending.
    json received() const;

private:
    std::uint64_t count_ = 0;
    std::uint64_t held_ = 0;
    std::vector<std::uint64_t> bits_;
};

class sync_receiver {
public:
    using clock = std::chrono::steady_clock;

    explicit sync_receiver(clock::duration ttl = std::chrono::seconds(30));

    // A finished transfer: the FULL_SYNC read from its verified payload, and what its commit
    // is logged with. The payload's bytes go no further: its value is what the caller cleans
    // of the secret, shows and logs.
    struct reassembly {
        json value;
        std::string transfer_id;
        std::uint64_t payload_bytes = 0;
        std::int64_t elapsed_ms = 0;
    };
    struct outcome {
        std::vector<json> uplink; // SYNC_ACK and SYNC_ERROR, in sending order
        std::optional<reassembly> full_sync;
    };

    // A SYNC_BEGIN, SYNC_CHUNK or SYNC_COMMIT; any other message does nothing.
    outcome handle(const json& msg, clock::time_point now);
    // The expiry timer went off: the current transfer ends with TTL_EXPIRED once its time is up.
    outcome expire(clock::time_point now);
    // Ends the current transfer without a word to the relay.
    void reset(std::string_view reason);

    // When the current transfer runs out; nullopt without one. Moves with every new transfer
    // and every repeated SYNC_BEGIN of the current one.
    std::optional<clock::time_point> deadline() const;
    std::optional<std::string> transfer_id() const;

private:
    struct transfer {
        std::string id;
        json begin;
        std::string payload; // payload_bytes long once the first chunk came
        chunk_set chunks;
        bool commit_seen = false;
        std::uint64_t chunk_count = 0;
        std::uint64_t chunk_bytes = 0; // the size of every chunk but the last (when there are two)
        std::uint64_t payload_bytes = 0;
        std::string payload_sha256;
        clock::time_point started_at;
        clock::time_point deadline;

        std::uint64_t expected_length(std::uint64_t index) const;
        json progress_ack() const;
    };

    void begin(const json& msg, clock::time_point now, outcome& out);
    void chunk(const json& msg, clock::time_point now, outcome& out);
    void commit(const json& msg, clock::time_point now, outcome& out);
    void finalize(clock::time_point now, outcome& out);
    void error(outcome& out, const std::string& transfer_id, const std::string& code,
               bool retryable, const std::string& detail);
    // Drops the transfer, then reports the failure as retryable.
    void fail(outcome& out, std::string_view reason, const std::string& code,
              const std::string& detail);

    clock::duration ttl_;
    std::optional<transfer> current_;
};

// Strict Base64 (standard alphabet, whole groups of four, "=" only as the last group's padding);
// nullopt for anything else.
std::optional<std::string> decode_base64_strict(std::string_view text);

} // namespace qd::remote_lyrics
