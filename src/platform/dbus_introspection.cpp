/*
 * Parses D-Bus introspection XML into interfaces with their methods, signals and properties, plus
 * the names of child nodes. parse_introspection walks the text once from left to right, has
 * read_tag take each opening tag apart and keeps a stack of open elements, which checks the
 * nesting and gives the depth that decides what an element means. Elements it does not know are
 * tracked on the stack but leave nothing in the result. Malformed markup ends the parse with an
 * InvalidArgs error thrown by bad_xml.
 */
#include <platform/dbus_introspection.hpp>

#include <map>

namespace qd::platform::dbus {

namespace {

struct xml_element {
    std::string name;
    std::map<std::string, std::string> attrs;
    bool closes_itself = false;
};

[[noreturn]] void bad_xml(const std::string& why) {
    throw error("org.freedesktop.DBus.Error.InvalidArgs", "introspection data: " + why);
}

// Knows the five predefined entities and no others: a numeric reference such as &#65; is refused
// as unknown.
std::string decode_entities(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        auto semi = s.find(';', i);
        if (semi == std::string_view::npos)
            bad_xml("unterminated entity");
        auto ent = s.substr(i + 1, semi - i - 1);
        if (ent == "amp")
            out += '&';
        else if (ent == "lt")
            out += '<';
        else if (ent == "gt")
            out += '>';
        else if (ent == "quot")
            out += '"';
        else if (ent == "apos")
            out += '\'';
        else
            bad_xml("unknown entity &" + std::string(ent) + ";");
        // Moves to the semicolon, and the loop's increment steps past it. Decoded text is not
        // looked at again, so &amp;lt; gives &lt; and not the bracket.
        i = semi;
    }
    return out;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Reads the tag that starts at xml[pos] == '<' up to its '>'; returns the position after it.
std::size_t read_tag(std::string_view xml, std::size_t pos, xml_element& el) {
    std::size_t i = pos + 1;
    // Serves tag and attribute names alike and may stop at once, which leaves an empty name for
    // the caller to refuse.
    auto name_end = [&] {
        while (i < xml.size() && !is_space(xml[i]) && xml[i] != '>' && xml[i] != '/' &&
               xml[i] != '=')
            ++i;
    };
    std::size_t start = i;
    name_end();
    el.name = std::string(xml.substr(start, i - start));
    if (el.name.empty())
        bad_xml("tag without a name");
    while (true) {
        while (i < xml.size() && is_space(xml[i]))
            ++i;
        if (i >= xml.size())
            bad_xml("unterminated tag <" + el.name);
        if (xml[i] == '>')
            return i + 1;
        if (xml[i] == '/') {
            // A slash between attributes is accepted only directly before the closing bracket.
            if (i + 1 >= xml.size() || xml[i + 1] != '>')
                bad_xml("stray / in <" + el.name);
            el.closes_itself = true;
            return i + 2;
        }
        start = i;
        name_end();
        auto attr = std::string(xml.substr(start, i - start));
        while (i < xml.size() && is_space(xml[i]))
            ++i;
        // The name is empty when an equals sign stands where an attribute should begin.
        if (attr.empty() || i >= xml.size() || xml[i] != '=')
            bad_xml("attribute without a value in <" + el.name);
        ++i;
        while (i < xml.size() && is_space(xml[i]))
            ++i;
        if (i >= xml.size() || (xml[i] != '"' && xml[i] != '\''))
            bad_xml("unquoted attribute in <" + el.name);
        // The value ends at the kind of quote that opened it, so the other kind may occur inside.
        char q = xml[i];
        auto close = xml.find(q, i + 1);
        if (close == std::string_view::npos)
            bad_xml("unterminated attribute in <" + el.name);
        // Entities are decoded after the closing quote has been found, so &quot; does not end the
        // value. When an attribute is repeated, the last value stays.
        el.attrs[attr] = decode_entities(xml.substr(i + 1, close - i - 1));
        i = close + 1;
    }
}

std::size_t skip_past(std::string_view xml, std::size_t pos, std::string_view end) {
    auto at = xml.find(end, pos);
    if (at == std::string_view::npos)
        bad_xml("unterminated markup");
    return at + end.size();
}

// The <!DOCTYPE ...> declaration may carry declarations of its own in brackets.
std::size_t skip_doctype(std::string_view xml, std::size_t pos) {
    // A closing angle bracket counts only outside the square brackets; those of the inner
    // declarations are passed over while the count is 1.
    int brackets = 0;
    for (std::size_t i = pos; i < xml.size(); ++i) {
        if (xml[i] == '[')
            ++brackets;
        else if (xml[i] == ']')
            --brackets;
        else if (xml[i] == '>' && brackets <= 0)
            return i + 1;
    }
    bad_xml("unterminated DOCTYPE");
}

// Callers cannot tell a missing attribute from an empty one.
std::string attr_or_empty(const xml_element& el, const char* name) {
    auto it = el.attrs.find(name);
    return it == el.attrs.end() ? std::string() : it->second;
}

// The first of several equal names wins. The pointer leads into xs and holds until that vector
// changes.
template <typename T> const T* find_named(const std::vector<T>& xs, std::string_view n) {
    for (const auto& x : xs)
        if (x.name == n)
            return &x;
    return nullptr;
}

} // namespace

// Without a message, what() gives the error's name. The base class is initialised before the
// member, so n is read before it is moved from.
error::error(std::string n, const std::string& message)
    : std::runtime_error(message.empty() ? n : message), name(std::move(n)) {}

const property_info* interface_info::property(std::string_view n) const {
    return find_named(properties, n);
}
const member_info* interface_info::signal(std::string_view n) const {
    return find_named(signals, n);
}
const interface_info* node_info::interface(std::string_view n) const {
    return find_named(interfaces, n);
}

node_info parse_introspection(std::string_view xml) {
    node_info out;
    std::vector<std::string> stack; // names of the open elements
    bool root_seen = false;
    // These point to the newest element of their vectors. A push_back may move the elements, so
    // the pointer is set anew right after it.
    interface_info* iface = nullptr;
    member_info* member = nullptr;
    std::size_t i = 0;
    while (i < xml.size()) {
        if (xml[i] != '<') {
            ++i;
            continue;
        }
        auto rest = xml.substr(i);
        if (rest.starts_with("<?")) {
            i = skip_past(xml, i, "?>");
            continue;
        }
        // Has to be tested before the DOCTYPE case, which begins with the same two characters and
        // would end at the first closing bracket inside the comment.
        if (rest.starts_with("<!--")) {
            // The search starts after the four opening characters, so that their dashes cannot
            // count towards the end mark.
            i = skip_past(xml, i + 4, "-->");
            continue;
        }
        if (rest.starts_with("<!")) {
            i = skip_doctype(xml, i);
            continue;
        }
        if (rest.starts_with("</")) {
            auto end = skip_past(xml, i, ">");
            // end lies just after the closing bracket; the 3 stands for that bracket and the two
            // opening characters. A closing tag for node has 7 characters, which leaves 4 for the
            // name.
            std::string_view name = xml.substr(i + 2, end - i - 3);
            while (!name.empty() && is_space(name.back()))
                name.remove_suffix(1);
            if (stack.empty() || stack.back() != name)
                bad_xml("unexpected </" + std::string(name) + ">");
            if (name == "interface")
                iface = nullptr;
            else if (name == "method" || name == "signal")
                member = nullptr;
            stack.pop_back();
            i = end;
            continue;
        }
        xml_element el;
        i = read_tag(xml, i, el);
        // Taken before the element is pushed: an interface is at 1, its methods, signals and
        // properties at 2, and their arguments at 3.
        auto depth = stack.size(); // 0 for the root
        if (depth == 0) {
            if (root_seen || el.name != "node")
                bad_xml("the root element must be one <node>");
            root_seen = true;
        } else if (depth == 1 && el.name == "node") {
            // Only the name of a child is kept, and an unnamed child is left out. Interfaces
            // inside it lie at depth 2 or more and are not collected.
            auto name = attr_or_empty(el, "name");
            if (!name.empty())
                out.children.push_back(std::move(name));
        } else if (depth == 1 && el.name == "interface") {
            out.interfaces.push_back({attr_or_empty(el, "name"), {}, {}, {}});
            iface = &out.interfaces.back();
        } else if (iface && depth == 2 && el.name == "property") {
            iface->properties.push_back({attr_or_empty(el, "name"), attr_or_empty(el, "type"),
                                         attr_or_empty(el, "access")});
        } else if (iface && depth == 2 && (el.name == "method" || el.name == "signal")) {
            auto& list = el.name == "method" ? iface->methods : iface->signals;
            list.push_back({attr_or_empty(el, "name"), {}});
            member = &list.back();
        } else if (member && depth == 3 && el.name == "arg") {
            member->args.push_back({attr_or_empty(el, "name"), attr_or_empty(el, "type"),
                                    attr_or_empty(el, "direction")});
        }
        // An element that closes itself has no closing tag to come; on the stack it would make the
        // next closing tag fail.
        if (!el.closes_itself)
            stack.push_back(el.name);
    }
    // Empty input, or text without a tag, ends here.
    if (!root_seen)
        bad_xml("no root node");
    if (!stack.empty())
        bad_xml("unclosed <" + stack.back() + ">");
    return out;
}

} // namespace qd::platform::dbus
