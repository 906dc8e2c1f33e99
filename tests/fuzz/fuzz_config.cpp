// The configuration document as the service reads and changes it: any stored file loads as a
// whole document; an update's data merges over it and saves in a form that reads back the same;
// a value set at a dotted path (after its schema test) is found there again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <config.hpp>
#include <events.hpp>
#include <http/types.hpp>
#include <routes/config.hpp>
#include <util/json.hpp>

namespace fs = std::filesystem;
namespace config = qd::config;
using json = nlohmann::ordered_json;

namespace {

void require(bool ok) {
    if (!ok)
        std::abort();
}

struct place {
    fs::path dir = fs::temp_directory_path() / ("qd-fuzz-config-" + std::to_string(::getpid()));
    qd::events::bus bus;
    json defaults = config::default_config();
};

void same_sections(const json& doc, const json& defaults) {
    require(doc.is_object());
    for (const auto& [key, value] : defaults.items())
        require(doc.contains(key));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static place p;
    FuzzedDataProvider in(data, size);
    const std::string stored = in.ConsumeRandomLengthString(4096);
    const std::string dotted = in.ConsumeRandomLengthString(64);
    const std::string body = in.ConsumeRemainingBytesAsString();

    fs::remove_all(p.dir);
    fs::create_directories(p.dir);
    std::ofstream(p.dir / "config.json", std::ios::binary) << stored;
    config::store store(p.dir / "config.json", p.bus, p.defaults);

    json doc = store.load();
    same_sections(doc, p.defaults);

    json update = qd::util::parse_json(body);
    if (update.is_object() && update.contains("data") && update["data"].is_object()) {
        json merged = config::deep_merge(doc, update["data"]);
        try {
            store.save(merged);
        } catch (const config::document_refused&) {
            return 0; // too deep or too large to store: refused whole, nothing written
        }
        json again = store.load();
        same_sections(again, p.defaults);
        // What was written reads back as it was written.
        json written = qd::util::parse_json(config::dump_document(merged));
        require(!written.is_discarded());
        require(written == merged);
    }

    if (!dotted.empty() && !update.is_discarded()) {
        const json& schema = config::config_schema();
        if (auto field = schema.find(dotted); field != schema.end()) {
            try {
                qd::routes::config::detail::validate_against_schema(dotted, update, *field);
            } catch (const qd::http::http_error& e) {
                (void)qd::http::dump_json(e.detail);
                return 0;
            }
        }
        config::set_in(doc, dotted, update);
        auto back = config::get_path(dotted, doc);
        const bool plain_steps =
            dotted.front() != '.' && dotted.back() != '.' && dotted.find("..") == std::string::npos;
        if (!update.is_null() && plain_steps)
            require(back && *back == update);
    }
    return 0;
}
