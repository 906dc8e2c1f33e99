// Texts made fit to show or log: URL passwords hidden, control characters escaped, and the log
// layer applying both to every line.
#include <util/redact.hpp>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <log.hpp>

namespace qd::util {
namespace {

struct text_case {
    std::string in;
    std::string out;
};

TEST(UrlWithoutPassword, Table) {
    const text_case cases[] = {
        {"ws://user:secret@host/ws", "ws://user:***@host/ws"},
        {"wss://user:secret@10.0.0.2:8082", "wss://user:***@10.0.0.2:8082"},
        {"ws://u:p@[::1]:8082/ws?x=1", "ws://u:***@[::1]:8082/ws?x=1"},
        // The last "@" of the authority ends the user information; its first ":" the user.
        {"ws://a@b:c@host/", "ws://a@b:***@host/"},
        {"ws://user:pa:ss@host", "ws://user:***@host"},
        {"ws://user:p%40ss@host/", "ws://user:***@host/"},
        // An "@" after the authority is no user information.
        {"ws://host/path?mail=a:b@c", "ws://host/path?mail=a:b@c"},
        {"ws://host#x:y@z", "ws://host#x:y@z"},
        // A user without a password, an empty password, no user information: unchanged.
        {"ws://user@host/", "ws://user@host/"},
        {"ws://user:@host/", "ws://user:@host/"},
        {"ws://192.168.1.5:8082/ws", "ws://192.168.1.5:8082/ws"},
        {"", ""},
        // Without a scheme the text up to the first "/" is the authority.
        {"user:secret@host:8082/ws", "user:***@host:8082/ws"},
        {"ws://us er:se cret@host/", "ws://us er:***@host/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_without_password(c.in), c.out) << c.in;
}

TEST(MaskUrlPasswords, EveryUrlInAText) {
    const text_case cases[] = {
        {"WS proxy failed to connect upstream ws://u:secret@h:1/ws: refused",
         "WS proxy failed to connect upstream ws://u:***@h:1/ws: refused"},
        {"两个 ws://a:x@h1 和 wss://b:y@h2/p 上游", "两个 ws://a:***@h1 和 wss://b:***@h2/p 上游"},
        // The authority ends where no authority character can stand.
        {"上游切换（manual → ws://u:pw@h），关闭", "上游切换（manual → ws://u:***@h），关闭"},
        {"url 'ws://u:pw@h' and mail a:b@c", "url 'ws://u:***@h' and mail a:b@c"},
        {"no url here: a:b@c", "no url here: a:b@c"},
        {"ws://host:8082/ws then x@y", "ws://host:8082/ws then x@y"},
        {"trailing ://", "trailing ://"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_url_passwords(c.in), c.out) << c.in;
        // The quick scan may say yes for nothing to hide, never no for a password.
        if (c.in != c.out) {
            EXPECT_TRUE(needs_log_cleaning(c.in)) << c.in;
        }
    }
}

TEST(EscapeControls, Table) {
    const text_case cases[] = {
        {"line\nforged INFO qd: x", "line\\nforged INFO qd: x"},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b"
         "2J",
         "csi\\u009b2J"},
        // Printable text of any script, and bytes that are not UTF-8, stay as they are.
        {"QD 后台 ♪ \xc2\xa0", "QD 后台 ♪ \xc2\xa0"},
        {"\xff\xc2", "\xff\xc2"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
        EXPECT_EQ(needs_log_cleaning(c.in), c.in != c.out) << c.in;
    }
}

TEST(LogLines, MessagesAreOneLineWithoutUrlPasswords) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    sink->set_formatter(log::make_formatter());
    auto logger = log::get("qd.redact_test");
    logger->sinks().push_back(sink);

    logger->info("WS proxy connected to upstream {}", "ws://user:secret@host:8082/ws");
    logger->warn("name {}", "QD\n2026-01-01 00:00:00,000 INFO qd: forged\x1b[2J");
    logger->info("plain {}", "ws://host:8082/ws 后台");

    const auto lines = sink->last_formatted();
    logger->sinks().pop_back();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("INFO qd.redact_test: WS proxy connected to upstream "
                            "ws://user:***@host:8082/ws"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("WARNING qd.redact_test: name QD\\n2026-01-01 00:00:00,000 INFO qd: "
                            "forged\\x1b[2J"),
              std::string::npos)
        << lines[1];
    for (const auto& l : lines) {
        // One line each: the only newline is the one that ends it.
        EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
        EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    }
    EXPECT_NE(lines[2].find("plain ws://host:8082/ws 后台\n"), std::string::npos) << lines[2];
}

} // namespace
} // namespace qd::util
