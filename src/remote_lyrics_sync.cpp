/*
 * Rebuilds a FULL_SYNC from a BEGIN, its base64 chunks and a COMMIT, and parses relay JSON without
 * losing numbers a double cannot hold. sync_receiver::handle passes each message to begin, chunk
 * or commit, which share the one transfer in current_. When the COMMIT has been seen and all
 * chunks are held, in whichever order that happens, finalize checks the payload and hands it out.
 * Replies and the result gather in the outcome returned to the caller. The receiver has no timer:
 * the caller passes the time in and must call expire once the deadline is reached.
 */
#include <remote_lyrics_sync.hpp>

#include <bit>
#include <charconv>
#include <memory>
#include <random>

#include <openssl/bn.h>

#include <log.hpp>
#include <util/digest.hpp>
#include <util/json.hpp>
#include <util/values.hpp>

namespace qd::remote_lyrics {

const log::logger_ptr& logger() {
    static const auto l = log::get("qd.remote");
    return l;
}

namespace {

using util::member;

std::string text_of(const json& msg, const char* key) {
    return util::text_form(member(msg, key));
}

// BEGIN sizes may be written with any number of digits: they are compared exactly.
struct bn_free {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using big = std::unique_ptr<BIGNUM, bn_free>;
struct ctx_free {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

std::string integer_digits(const json& v) {
    // The unsigned test comes first because is_number_integer is true for unsigned values too, and
    // a value above INT64_MAX would turn negative in the signed branch.
    if (v.is_number_unsigned())
        return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_integer())
        return std::to_string(v.get<std::int64_t>());
    // What remains is an integer past 64 bits, kept as its raw text. The dereference relies on the
    // caller having checked util::is_integer.
    return std::string(*util::raw_text(v));
}

// A JSON integer above 0, with its digits; nullopt for anything else.
std::optional<std::pair<big, std::string>> positive_integer(const json* v) {
    if (!v || !util::is_integer(*v))
        return std::nullopt;
    std::string digits = integer_digits(*v);
    // The sign and the single zero are refused as text, before a big number is allocated.
    if (digits.empty() || digits.front() == '-' || digits == "0")
        return std::nullopt;
    // BN_dec2bn allocates the number when given a null pointer; ownership passes to the unique_ptr
    // in the returned pair.
    BIGNUM* b = nullptr;
    if (!BN_dec2bn(&b, digits.c_str()))
        return std::nullopt;
    return std::make_pair(big(b), std::move(digits));
}

// Saturates instead of truncating: a size of 2^70 becomes UINT64_MAX, not its low 64 bits.
std::uint64_t clamp_u64(const BIGNUM* b) {
    return BN_num_bits(b) > 64 ? UINT64_MAX : BN_get_word(b);
}

json sync_error(const std::string& transfer_id, const std::string& code, bool retryable,
                const std::string& detail) {
    return json{{"type", "SYNC_ERROR"},
                {"transferId", transfer_id},
                {"code", code},
                {"retryable", retryable},
                {"detail", detail}};
}

// The length of the JSON number literal that `s` starts with; 0 when it starts with none.
std::size_t number_literal(std::string_view s) {
    // Follows the JSON grammar part by part, with i as the length so far: "-0.5e+3," gives 7,
    // while "1.x" gives 0 because a point needs a digit after it.
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        return i > from;
    };
    if (i < s.size() && s[i] == '-')
        ++i;
    // A leading zero is the whole integer part, so "012" gives 1.
    if (i < s.size() && s[i] == '0')
        ++i;
    else if (!digits())
        return 0;
    if (i < s.size() && s[i] == '.' && (++i, !digits()))
        return 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (!digits())
            return 0;
    }
    return i;
}

bool past_double(std::string_view lexeme) {
    double d = 0;
    // The parsed value is not used, just the error code: 1e400 is out of range, 1e300 is not.
    const auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
    return r.ec == std::errc::result_out_of_range;
}

// Every number literal outside strings that a double cannot hold, by position and length.
std::vector<std::pair<std::size_t, std::size_t>> numbers_past_double(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        // Digits inside a string are text, not numbers. The escaped flag keeps the quote in \"
        // from ending the string, which would turn inside and outside around for the rest of the
        // scan.
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++i;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            ++i;
            continue;
        }
        const std::size_t n = number_literal(text.substr(i));
        // No literal starts here, for example at a lone minus sign; one step forward keeps the
        // loop moving.
        if (n == 0) {
            ++i;
            continue;
        }
        if (past_double(text.substr(i, n)))
            out.emplace_back(i, n);
        // The whole literal is skipped, so the exponent digits of 1e400 are not read as a number
        // of their own.
        i += n;
    }
    return out;
}

// Stand-ins for the numbers a double cannot hold: integers past 64 bits, which the parser keeps
// as raw nodes, with a random prefix that the text does not contain.
std::string stand_in_prefix(std::string_view text) {
    // One generator per thread, so concurrent parses need no lock.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    while (true) {
        // The leading 9 avoids a leading zero, which JSON forbids. With three groups of eight
        // digits the prefix has 25 digits, and the 15-digit index makes 40, far beyond the 20
        // digits of the largest 64-bit integer.
        std::string prefix = "9";
        for (int k = 0; k < 3; ++k)
            prefix += fmt::format("{:08}", rng() % 100000000);
        if (text.find(prefix) == std::string_view::npos)
            return prefix;
    }
}

void put_back(json& v, std::string_view prefix, const std::vector<std::string_view>& originals) {
    if (auto raw = util::raw_text(v)) {
        // Genuine integers past 64 bits are raw nodes as well; they differ in length or prefix and
        // stay as they are.
        if (raw->size() != prefix.size() + 15 || !raw->starts_with(prefix))
            return;
        std::size_t index = 0;
        const auto digits = raw->substr(prefix.size());
        // The index is zero-padded decimal: "000000000000002" reads as 2, the third number
        // replaced.
        std::from_chars(digits.data(), digits.data() + digits.size(), index);
        if (index < originals.size())
            v = util::raw_json(originals[index]);
        return;
    }
    if (v.is_structured())
        for (auto& e : v)
            put_back(e, prefix, originals);
}

} // namespace

// The plain parse is tried first, so the scan and the second parse cost nothing for ordinary
// messages.
json parse_relay_json(std::string_view text) {
    json value = util::parse_json_exact(text);
    if (!value.is_discarded())
        return value;
    const auto found = numbers_past_double(text);
    // With no such number in the text the failure has another cause, and the discarded value goes
    // back to the caller.
    if (found.empty())
        return value;
    const std::string prefix = stand_in_prefix(text);
    std::string replaced;
    std::vector<std::string_view> originals;
    std::size_t at = 0;
    for (const auto& [pos, len] : found) {
        replaced.append(text.substr(at, pos - at));
        replaced += prefix + fmt::format("{:015}", originals.size());
        originals.push_back(text.substr(pos, len));
        at = pos + len;
    }
    replaced.append(text.substr(at));
    value = util::parse_json_exact(replaced);
    if (!value.is_discarded())
        put_back(value, prefix, originals);
    return value;
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
    // Unpadded input is refused here. An empty text passes and decodes to an empty string, not to
    // nullopt.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t g = 0; g < text.size(); g += 4) {
        const bool last = g + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[g + static_cast<std::size_t>(k)];
            if (c == '=') {
                // Padding only ends the last group, and only its last one or two places.
                if (!last || k < 2)
                    return std::nullopt;
                ++pad;
                v[k] = 0;
                continue;
            }
            // A digit after padding is refused, as in "AA=A".
            if (pad > 0)
                return std::nullopt;
            v[k] = util::base64_digit(static_cast<unsigned char>(c));
            if (v[k] < 0)
                return std::nullopt;
        }
        // Four 6-bit digits make 24 bits, or three bytes: "TWFu" gives "Man". Each padding place
        // counts as zero and drops one byte from the end, so "TQ==" gives just "M".
        const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                                (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
        out += char((n >> 16) & 0xFF);
        if (pad < 2)
            out += char((n >> 8) & 0xFF);
        if (pad < 1)
            out += char(n & 0xFF);
    }
    return out;
}

// The word count is rounded up: 64 chunks take one word, 65 take two.
chunk_set::chunk_set(std::uint64_t count) : count_(count), bits_((count + 63) / 64, 0) {}

// The range test comes first and guards the read of bits_; an index past the end is simply not
// held.
bool chunk_set::has(std::uint64_t index) const {
    return index < count_ && (bits_[index / 64] >> (index % 64)) & 1u;
}

void chunk_set::add(std::uint64_t index) {
    // A repeated index must not raise held_, since chunk and commit compare it with the chunk
    // count to decide that nothing is missing.
    if (index >= count_ || has(index))
        return;
    bits_[index / 64] |= std::uint64_t(1) << (index % 64);
    ++held_;
}

json chunk_set::missing_ranges(std::size_t limit) const {
    // Whole words are skipped, so a large transfer costs its count / 64 steps at most.
    auto next = [this](std::uint64_t from, bool held) {
        while (from < count_) {
            std::uint64_t word = bits_[from / 64];
            if (!held)
                word = ~word;
            // Clears the bits below the starting point: from 66, bits 0 and 1 of the second word
            // are ignored.
            word &= ~std::uint64_t(0) << (from % 64);
            // The inverted last word has ones beyond the final chunk, so the position found is
            // capped at count_.
            if (word != 0)
                return std::min(count_, from / 64 * 64 + std::uint64_t(std::countr_zero(word)));
            from = (from / 64 + 1) * 64;
        }
        return count_;
    };
    json out = json::array();
    // Ranges include both ends. With 5 chunks of which 0 and 3 are held, the loop finds 1 to 2,
    // then 4 to 4, and gives [[1,2],[4,4]]. Gaps beyond the limit are left out.
    std::uint64_t i = 0;
    while (out.size() < limit) {
        const std::uint64_t first = next(i, false);
        if (first >= count_)
            break;
        const std::uint64_t end = next(first, true);
        out.push_back(json::array({first, end - 1}));
        i = end;
    }
    return out;
}

json chunk_set::received() const {
    json out = json::array();
    for (std::size_t w = 0; w < bits_.size(); ++w) {
        std::uint64_t word = bits_[w];
        while (word != 0) {
            out.push_back(std::uint64_t(w) * 64 + std::uint64_t(std::countr_zero(word)));
            // Clears the lowest set bit, so the indexes come out in ascending order, one step per
            // chunk held.
            word &= word - 1;
        }
    }
    return out;
}

// The last chunk takes what the others leave: 10 bytes in 3 chunks of 4 gives 4, 4 and 2, and 8
// bytes in the same layout gives a last chunk of 0. With a single chunk the size is multiplied by
// zero, so a clamped chunk size does no harm.
std::uint64_t sync_receiver::transfer::expected_length(std::uint64_t index) const {
    if (index + 1 < chunk_count)
        return chunk_bytes;
    return payload_bytes - chunk_bytes * (chunk_count - 1);
}

json sync_receiver::transfer::progress_ack() const {
    return json{{"type", "SYNC_ACK"},
                {"transferId", id},
                {"received", chunks.received()},
                {"missing", chunks.missing_ranges()}};
}

sync_receiver::sync_receiver(clock::duration ttl) : ttl_(ttl) {}

std::optional<sync_receiver::clock::time_point> sync_receiver::deadline() const {
    if (!current_)
        return std::nullopt;
    return current_->deadline;
}

std::optional<std::string> sync_receiver::transfer_id() const {
    if (!current_)
        return std::nullopt;
    return current_->id;
}

// A type other than these three gives an empty outcome. The deadline is not tested here; that is
// left to expire.
sync_receiver::outcome sync_receiver::handle(const json& msg, clock::time_point now) {
    outcome out;
    const std::string type = text_of(msg, "type");
    if (type == "SYNC_BEGIN")
        begin(msg, now, out);
    else if (type == "SYNC_CHUNK")
        chunk(msg, now, out);
    else if (type == "SYNC_COMMIT")
        commit(msg, now, out);
    return out;
}

sync_receiver::outcome sync_receiver::expire(clock::time_point now) {
    outcome out;
    // The deadline itself already counts as expired, so a timer that fires exactly then ends the
    // transfer.
    if (!current_ || now < current_->deadline)
        return out;
    // Copied because reset destroys the transfer that holds it.
    const std::string id = current_->id;
    reset("ttl");
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ttl_).count();
    error(out, id, "TTL_EXPIRED", true, fmt::format("事务超时(>{}s)", secs));
    return out;
}

void sync_receiver::reset(std::string_view reason) {
    if (!current_)
        return;
    logger()->debug("分片事务释放: {} ({})", current_->id, reason);
    current_.reset();
}

void sync_receiver::error(outcome& out, const std::string& transfer_id, const std::string& code,
                          bool retryable, const std::string& detail) {
    out.uplink.push_back(sync_error(transfer_id, code, retryable, detail));
    logger()->info("SYNC_ERROR {} transfer={} {}", code, transfer_id, detail);
}

// Needs a current transfer and ends it, so a reference into current_ dangles afterwards and
// callers return at once. These errors are marked retryable, unlike the refusals in begin.
void sync_receiver::fail(outcome& out, std::string_view reason, const std::string& code,
                         const std::string& detail) {
    const std::string id = current_->id;
    reset(reason);
    error(out, id, code, true, detail);
}

void sync_receiver::begin(const json& msg, clock::time_point now, outcome& out) {
    const std::string id = text_of(msg, "transferId");
    auto payload = positive_integer(member(msg, "payloadBytes"));
    auto count = positive_integer(member(msg, "chunkCount"));
    auto size = positive_integer(member(msg, "chunkBytes"));
    bool fits = false;
    if (!id.empty() && payload && count && size) {
        // Room for the payload, and no chunk before the last one beyond its end:
        // (count - 1) * size <= payload <= count * size.
        std::unique_ptr<BN_CTX, ctx_free> ctx(BN_CTX_new());
        // For 10 bytes in 3 chunks of 4, the room is 12 and the chunks before the last cover 8, so
        // it fits. With 4 chunks those before the last would cover 12, past the end, and the BEGIN
        // is refused. The count is at least 1 here, so subtracting 1 cannot go below zero.
        big room(BN_new()), before_last(BN_new()), count_less(BN_dup(count->first.get()));
        BN_sub_word(count_less.get(), 1);
        BN_mul(room.get(), count->first.get(), size->first.get(), ctx.get());
        BN_mul(before_last.get(), count_less.get(), size->first.get(), ctx.get());
        fits = BN_cmp(room.get(), payload->first.get()) >= 0 &&
               BN_cmp(before_last.get(), payload->first.get()) <= 0;
    }
    // This and the two limits below are checked before current_ is touched, so a refused BEGIN
    // leaves a running transfer as it was.
    if (!fits) {
        error(out, id.empty() ? "?" : id, "SCHEMA_INVALID", false, "BEGIN 字段不自洽");
        return;
    }
    big limit(BN_new());
    BN_set_word(limit.get(), MAX_REASSEMBLY_BYTES);
    if (BN_cmp(payload->first.get(), limit.get()) > 0) {
        error(out, id, "RESOURCE_LIMIT", false,
              fmt::format("payloadBytes={} > {}", payload->second, MAX_REASSEMBLY_BYTES));
        return;
    }
    // Every acknowledgement lists the chunks held, so their traffic grows with the square of
    // the count: chunks too small to need are refused like a payload too large.
    BN_set_word(limit.get(), MAX_CHUNK_COUNT);
    if (BN_cmp(count->first.get(), limit.get()) > 0) {
        error(out, id, "RESOURCE_LIMIT", false,
              fmt::format("chunkCount={} > {}", count->second, MAX_CHUNK_COUNT));
        return;
    }
    // A repeated BEGIN keeps the chunks and the fields of the first one; it extends the deadline
    // and tells the sender what is still missing. Chunks themselves do not extend the deadline.
    if (current_ && current_->id == id) {
        current_->deadline = now + ttl_;
        out.uplink.push_back(current_->progress_ack());
        return;
    }
    // There is room for one transfer: a new id drops the old one, and its sender gets no
    // SYNC_ERROR for it.
    if (current_) {
        logger()->info("分片事务被顶替: {} → {}", current_->id, id);
        reset("replaced");
    }
    transfer t;
    t.id = id;
    // The whole message is kept because finalize compares its revision, session and song fields
    // with the payload.
    t.begin = msg;
    // Within the limit and the fit rule above, the payload and the count fit in 64 bits; the
    // chunk size may not when there is a single chunk, and then it is never used.
    t.payload_bytes = BN_get_word(payload->first.get());
    t.chunk_count = BN_get_word(count->first.get());
    t.chunk_bytes = clamp_u64(size->first.get());
    t.chunks = chunk_set(t.chunk_count);
    t.payload_sha256 = text_of(msg, "payloadSha256");
    t.started_at = now;
    t.deadline = now + ttl_;
    current_ = std::move(t);
    // For a new transfer this first acknowledgement lists nothing received and one missing range,
    // from 0 to the last index.
    out.uplink.push_back(current_->progress_ack());
}

void sync_receiver::chunk(const json& msg, clock::time_point now, outcome& out) {
    const std::string id = text_of(msg, "transferId");
    // A late chunk of a replaced or finished transfer is dropped without a reply and leaves the
    // current one alone.
    if (!current_ || current_->id != id) {
        logger()->debug("CHUNK 无匹配事务: {}", id);
        return;
    }
    transfer& t = *current_;
    const json* index_v = member(msg, "index");
    std::optional<std::uint64_t> index;
    // is_number_integer covers signed and unsigned values. A string, a fraction or a negative
    // number leaves the index empty and fails the transfer below.
    if (index_v && index_v->is_number_integer()) {
        if (index_v->is_number_unsigned()) {
            index = index_v->get<std::uint64_t>();
        } else if (index_v->get<std::int64_t>() >= 0) {
            index = static_cast<std::uint64_t>(index_v->get<std::int64_t>());
        }
    }
    if (!index || *index >= t.chunk_count) {
        const std::string shown = index_v ? util::repr(*index_v) : "None";
        fail(out, "invalid", "CHUNK_INVALID", fmt::format("index={} 越界", shown));
        return;
    }
    const std::uint64_t i = *index;
    auto bytes = decode_base64_strict(text_of(msg, "data"));
    if (!bytes) {
        fail(out, "invalid", "CHUNK_INVALID", fmt::format("chunk[{}] base64 非法", i));
        return;
    }
    const std::uint64_t expected = t.expected_length(i);
    // The exact length is what keeps the write below inside the payload and off the neighbouring
    // chunks.
    if (bytes->size() != expected) {
        fail(out, "invalid", "CHUNK_INVALID",
             fmt::format("chunk[{}] 长度 {} ≠ 期望 {}", i, bytes->size(), expected));
        return;
    }
    // Index 2 with a size of 4 starts at 8. The product cannot overflow, since begin made sure
    // that the chunks before the last end within the payload.
    const std::uint64_t offset = t.chunk_bytes * i; // only chunks before the last use the size
    // A resent chunk with the same bytes is harmless and gets no reply; different bytes mean that
    // one of the two copies is wrong, so the transfer ends.
    if (t.chunks.has(i)) {
        if (t.payload.compare(offset, bytes->size(), *bytes) == 0)
            return;
        fail(out, "conflict", "CHUNK_CONFLICT", fmt::format("chunk[{}] 重复且字节不同", i));
        return;
    }
    // The buffer is allocated with the first chunk, so a BEGIN alone does not claim the announced
    // size. The announced size is above 0, hence an empty payload means that no chunk has been
    // stored.
    if (t.payload.empty())
        t.payload.assign(t.payload_bytes, '\0');
    t.payload.replace(offset, bytes->size(), *bytes);
    t.chunks.add(i);
    // The COMMIT may overtake chunks; in that case the last missing chunk finishes the transfer.
    if (t.commit_seen && t.chunks.held() == t.chunk_count) {
        finalize(now, out);
        return;
    }
    // One acknowledgement for every four distinct chunks, at 4, 8, 12 and so on, because each one
    // lists all chunks held.
    if (t.chunks.held() % 4 == 0)
        out.uplink.push_back(t.progress_ack());
}

void sync_receiver::commit(const json& msg, clock::time_point now, outcome& out) {
    const std::string id = text_of(msg, "transferId");
    if (!current_ || current_->id != id) {
        logger()->debug("COMMIT 无匹配事务: {}", id);
        return;
    }
    transfer& t = *current_;
    const json* sha = member(msg, "payloadSha256");
    // Compared as text, so the COMMIT must repeat the hash of the BEGIN character by character.
    if (!sha || !sha->is_string() || sha->get_ref<const std::string&>() != t.payload_sha256) {
        fail(out, "mismatch", "HASH_MISMATCH", "COMMIT 与 BEGIN 的 sha 不一致");
        return;
    }
    const json* length = member(msg, "payloadBytes");
    if (!length || !length->is_number() || !util::same_value(*length, json(t.payload_bytes))) {
        fail(out, "mismatch", "LENGTH_MISMATCH", "COMMIT 与 BEGIN 的长度不一致");
        return;
    }
    // Set before the count is looked at and kept from then on, so chunk can finish later. Until
    // then the acknowledgement below shows the sender the gaps.
    t.commit_seen = true;
    if (t.chunks.held() == t.chunk_count)
        finalize(now, out);
    else
        out.uplink.push_back(t.progress_ack());
}

// Needs a current transfer with all chunks held. The checks run from the raw bytes to their
// meaning: hash, UTF-8, JSON, then fields, so each one can rely on those before it. The first
// failure ends the transfer through fail.
void sync_receiver::finalize(clock::time_point now, outcome& out) {
    transfer& t = *current_;
    if (t.payload.empty())
        t.payload.assign(t.payload_bytes, '\0');
    if (util::sha256_hex(t.payload) != t.payload_sha256) {
        fail(out, "error", "HASH_MISMATCH", "sha256 与声明不一致");
        return;
    }
    if (!util::valid_utf8(t.payload)) {
        fail(out, "error", "UTF8_DECODE_FAILED", "非合法 UTF-8");
        return;
    }
    // The same parser as for plain frames, so numbers past a double survive in a chunked FULL_SYNC
    // too.
    json value = parse_relay_json(t.payload);
    if (value.is_discarded()) {
        fail(out, "error", "JSON_INVALID", "JSON 解析失败");
        return;
    }
    const json* type = member(value, "type");
    const json* lyrics = member(value, "fullLyrics");
    if (!type || *type != "FULL_SYNC" || !lyrics || !lyrics->is_array()) {
        fail(out, "error", "SCHEMA_INVALID", "不是合法 FULL_SYNC");
        return;
    }
    struct check {
        const char* begin_key;
        const char* payload_key;
        const char* code;
        const char* detail;
    };
    // The revision goes by another name in the payload than in the BEGIN; the other two share
    // theirs.
    static constexpr check checks[] = {
        {"revision", "lyricRevision", "REVISION_MISMATCH", "载荷 revision 与 BEGIN 不一致"},
        {"sessionId", "sessionId", "SESSION_MISMATCH", "载荷 sessionId 与 BEGIN 不一致"},
        {"songInstanceId", "songInstanceId", "SONG_MISMATCH",
         "载荷 songInstanceId 与 BEGIN 不一致"},
    };
    for (const auto& c : checks) {
        const json* want = member(t.begin, c.begin_key);
        // A field the BEGIN leaves out or sets to null is not compared; one it gives must be in
        // the payload with the same value.
        if (!want || want->is_null())
            continue;
        const json* got = member(value, c.payload_key);
        if (!got || !util::same_value(*want, *got)) {
            fail(out, "error", c.code, c.detail);
            return;
        }
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - t.started_at).count();
    // What is still needed is copied out first, since the reset below destroys the transfer that t
    // refers to.
    std::string id = t.id;
    const std::uint64_t count = t.chunk_count;
    const std::uint64_t bytes = t.payload.size();
    reset("committed");
    // All chunks are known to be held, so the list comes from the count: 3 gives [0,1,2].
    json all = json::array();
    for (std::uint64_t i = 0; i < count; ++i)
        all.push_back(i);
    out.uplink.push_back(json{{"type", "SYNC_ACK"},
                              {"transferId", id},
                              {"received", std::move(all)},
                              {"missing", json::array()},
                              {"complete", true}});
    // The id is moved just now, after the acknowledgement took its copy. This is the one place
    // that sets full_sync, so every failed check leaves it empty.
    out.full_sync =
        reassembly{std::move(value), std::move(id), bytes, static_cast<std::int64_t>(elapsed)};
}

} // namespace qd::remote_lyrics
