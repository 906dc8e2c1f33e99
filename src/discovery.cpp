/*
 * Keeps the table of known players and answers which address the proxy should connect to. Records
 * enter through upsert, go offline through mark_offline and leave through remove or gc; they are
 * shared pointers, so a change made through one holder shows in the table. The table stores no
 * selection: the configuration is read again wherever it is needed. resolve_upstream joins the
 * two, and maybe_heal writes a selected player's new address back, which keeps the stored URL
 * current as the fallback for when that player is offline. The table must be changed before
 * publishing, since the event carries the list as it then stands.
 */
#include <discovery.hpp>

#include <algorithm>
#include <utility>

#include <config.hpp>
#include <log.hpp>
#include <util/values.hpp>

namespace qd::discovery {

namespace {

std::string config_text(const json& cfg, const char* dotted) {
    auto v = config::get_path(dotted, cfg);
    return util::text_or(v ? &*v : nullptr, "");
}

} // namespace

// ---- player record ------------------------------------------------------------------------

std::string player_info::ws_url() const {
    return "ws://" + host + ":" + std::to_string(ws_port) + "/ws";
}

// The JSON type keeps insertion order, so the fields come out as written here. An empty
// selected_id marks nobody, not even a record whose own id is empty.
json player_info::as_dict(const std::string& selected_id) const {
    return json{{"id", id},
                {"name", name},
                {"host", host},
                {"ws_port", ws_port},
                {"http_port", http_port},
                {"source", source},
                {"online", online},
                {"misses", misses},
                {"last_seen", last_seen},
                {"ws_url", ws_url()},
                {"selected", !selected_id.empty() && selected_id == id}};
}

// ---- registry -----------------------------------------------------------------------------

std::string player_registry::selection() const {
    return config_ ? selected_id(config_->load()) : std::string();
}

// Ids stay unique because a record is added here alone, and only after get has found none with
// that id.
bool player_registry::upsert(const player_ptr& info) {
    auto stored = get(info->id);
    if (!stored) {
        players_.push_back(info);
        return true;
    }
    if (stored == info) {
        // The caller changed the stored record itself: nothing left to merge.
        if (info->online)
            info->misses = 0;
        return false;
    }
    // Compared before the copies below overwrite the old values. last_seen and misses are left
    // out, so a mere sign of life does not make callers publish.
    bool changed = stored->name != info->name || stored->host != info->host ||
                   stored->ws_port != info->ws_port || stored->http_port != info->http_port ||
                   stored->online != info->online || stored->source != info->source;
    stored->name = info->name;
    stored->host = info->host;
    stored->ws_port = info->ws_port;
    stored->http_port = info->http_port;
    stored->online = info->online;
    stored->source = info->source;
    stored->last_seen = info->last_seen;
    if (info->online)
        stored->misses = 0;
    return changed;
}

player_ptr player_registry::get(const std::string& id) const {
    for (const auto& p : players_)
        if (p->id == id)
            return p;
    return nullptr;
}

player_ptr player_registry::find_by_addr(const std::string& host, int ws_port) const {
    for (const auto& p : players_)
        if (p->host == host && p->ws_port == ws_port)
            return p;
    return nullptr;
}

// True only on the step from online to offline, so callers publish once; the record stays in the
// table until gc or remove takes it.
bool player_registry::mark_offline(const std::string& id) {
    auto p = get(id);
    if (!p || !p->online)
        return false;
    p->online = false;
    return true;
}

bool player_registry::remove(const std::string& id) {
    auto it = std::find_if(players_.begin(), players_.end(),
                           [&](const player_ptr& p) { return p->id == id; });
    if (it == players_.end())
        return false;
    players_.erase(it);
    return true;
}

bool player_registry::gc(double offline_ttl_s) {
    return gc(offline_ttl_s, events::now_epoch());
}

bool player_registry::gc(double offline_ttl_s, double now) {
    const std::string selected = selection();
    // Ids are gathered first because remove erases from the vector this loop walks. With a ttl of
    // 600 and last_seen 1000, a player stays at now = 1600 and goes at 1601.
    std::vector<std::string> stale;
    for (const auto& p : players_)
        if (!p->online && p->id != selected && now - p->last_seen > offline_ttl_s)
            stale.push_back(p->id);
    for (const auto& id : stale)
        remove(id);
    return !stale.empty();
}

json player_registry::as_list() const {
    const std::string selected = selection();
    struct keyed {
        bool offline;
        std::string name;
        const player_info* p;
    };
    // Names are lower-cased once per row, not at each comparison. Online "bob" and "Ana" with
    // offline "Al" come out as Ana, bob, Al.
    std::vector<keyed> rows;
    rows.reserve(players_.size());
    for (const auto& p : players_)
        rows.push_back({!p->online, util::lower(p->name), p.get()});
    std::stable_sort(rows.begin(), rows.end(), [](const keyed& a, const keyed& b) {
        if (a.offline != b.offline)
            return !a.offline;
        // UTF-8 byte order is code point order.
        return a.name < b.name;
    });
    json out = json::array();
    for (const auto& r : rows)
        out.push_back(r.p->as_dict(selected));
    return out;
}

// ---- selection and upstream ---------------------------------------------------------------

std::string selected_id(const json& cfg) {
    return config_text(cfg, "player.selected_id");
}

std::string discovery_service::selected_id() {
    return discovery::selected_id(ctx_.config.load());
}

upstream discovery_service::resolve_upstream() {
    json cfg = ctx_.config.load();
    std::string sel = config_text(cfg, "player.selected_id");
    // A selected player that is unknown, offline or without a host falls through to the stored
    // URL, which also serves when nothing is selected.
    if (!sel.empty()) {
        auto p = registry_.get(sel);
        if (p && p->online && !p->host.empty())
            return {p->ws_url(), "registry"};
    }
    std::string stored = config_text(cfg, "websocket.upstream_url");
    if (!stored.empty())
        return {stored, "cache"};
    return {std::nullopt, "none"};
}

void discovery_service::maybe_heal(const player_info& p) {
    json cfg = ctx_.config.load();
    if (p.id != config_text(cfg, "player.selected_id"))
        return;
    if (!p.online || p.host.empty())
        return;
    std::string url = p.ws_url();
    if (url == config_text(cfg, "websocket.upstream_url"))
        return;
    log::get("qd.discovery")->info("播放器 {} 地址自愈: {}", p.name, url);
    // Stored before the event goes out, so a subscriber that reads the configuration again finds
    // the new URL. The equality test above keeps repeated sightings at one address from writing or
    // publishing.
    ctx_.config.set_path("websocket.upstream_url", url);
    json event = events::make(events::kind::upstream_retarget);
    event["url"] = url;
    event["reason"] = "heal";
    ctx_.bus.publish(std::move(event));
}

void discovery_service::publish_players_changed() {
    json list = registry_.as_list();
    json event = events::make(events::kind::players_changed);
    event["players"] = std::move(list);
    event["selected_id"] = selected_id();
    ctx_.bus.publish(std::move(event));
}

void discovery_service::add_snapshot(app::snapshot& s) const {
    s.set("players", registry_.as_list());
    // The stored value is passed on in its own JSON type, not turned into text as selected_id
    // does.
    auto selected = ctx_.config.get_path("player.selected_id");
    s.set("selected_id", selected && util::is_set(*selected) ? *selected : json(""));
}

} // namespace qd::discovery
