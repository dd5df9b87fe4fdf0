/*
 * Turns profile text into SandboxRules in two stages. Reader builds one tree of Items per
 * top-level rule, then allow_rule and deny_rule match that tree against a fixed set of shapes.
 * describe prints a tree back with uniform spacing, which serves both the exact comparisons and
 * the error texts. A mismatch ends in refuse, whose exception leaves parse_sandbox_profile, so the
 * caller gets a complete set of grants or none.
 */
#include "sandbox_profile.hpp"

#include <memory>
#include <stdexcept>
#include <variant>

namespace orvex::appliance::sandbox {
namespace {

// One item of a rule: a bare symbol, a string literal or a nested form.
struct Item {
    // Tells which member holds the content: a form leaves text empty, and the other two kinds
    // leave items empty.
    enum class Kind { symbol, string, form } kind = Kind::symbol;
    std::string text;           // symbol or string content
    std::vector<Item> items;    // form content
};

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument("sandbox profile: " + why); }

// Keeps a view of the profile, so that text must outlive the reader; the Items it returns own
// copies.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() {
        skip_space();
        return pos_ == text_.size();
    }

    // Reads one parenthesized rule and recurses for nested ones. The outermost has depth 0, so
    // nine levels pass and a tenth is refused, which bounds the recursion here and in describe.
    Item form(int depth = 0) {
        if (depth > 8) refuse("rules nest too deeply");
        skip_space();
        if (pos_ >= text_.size() || text_[pos_] != '(') refuse("expected a rule");
        ++pos_;
        Item item;
        item.kind = Item::Kind::form;
        for (;;) {
            skip_space();
            if (pos_ >= text_.size()) refuse("unterminated rule");
            const char c = text_[pos_];
            if (c == ')') {
                ++pos_;
                return item;
            }
            if (c == '(') {
                item.items.push_back(form(depth + 1));
            } else if (c == '"') {
                item.items.push_back(string());
            } else {
                // Space, parentheses and quotes are handled before this point, so symbol() takes
                // at least one character and the loop always advances.
                item.items.push_back(symbol());
            }
        }
    }

private:
    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\t')) ++pos_;
    }

    Item string() {
        ++pos_;  // opening quote
        Item item;
        item.kind = Item::Kind::string;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            if (text_[pos_] == '\\') {
                ++pos_;
                if (pos_ >= text_.size()) break;
            }
            item.text += text_[pos_++];
        }
        if (pos_ >= text_.size()) refuse("unterminated string");
        ++pos_;  // closing quote
        return item;
    }

    Item symbol() {
        Item item;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ' ' || c == '\n' || c == '\t' || c == '(' || c == ')' || c == '"') break;
            item.text += c;
            ++pos_;
        }
        return item;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

bool is_symbol(const Item& item, std::string_view text) {
    return item.kind == Item::Kind::symbol && item.text == text;
}

// (name "string")
bool string_filter(const Item& item, std::string_view name, std::string& out) {
    // out is written only on a match, so a caller can try another name with the same variable
    // after a false.
    if (item.kind != Item::Kind::form || item.items.size() != 2 || !is_symbol(item.items[0], name) ||
        item.items[1].kind != Item::Kind::string) {
        return false;
    }
    out = item.items[1].text;
    return true;
}

// Strings keep their quotes, so the symbol 1 and the string "1" print differently. Spacing in the
// source is lost: "( version   1 )" becomes "(version 1)".
std::string describe(const Item& item) {
    if (item.kind == Item::Kind::string) return "\"" + item.text + "\"";
    if (item.kind == Item::Kind::symbol) return item.text;
    std::string s = "(";
    for (std::size_t i = 0; i < item.items.size(); ++i) s += (i ? " " : "") + describe(item.items[i]);
    return s + ")";
}

// is_file_operation separates a known file operation that needs no right, such as
// file-read-metadata, from an operation that is not about files; both return 0.
std::uint32_t file_access(std::string_view operation, bool& is_file_operation) {
    is_file_operation = true;
    if (operation == "file-read*") return read_file | read_dir;
    if (operation == "file-read-data") return read_file | read_dir;
    if (operation == "file-map-executable") return read_file | execute;
    if (operation == "process-exec") return read_file | execute;
    if (operation == "file-write*" || operation == "file-write-data") return write_file;
    if (operation == "file-read-metadata") return 0;  // Landlock leaves stat alone
    is_file_operation = false;
    return 0;
}

void allow_rule(const Item& rule, SandboxRules& rules) {
    // Symbols after "allow" are operations, and the remaining items must be forms, the filters.
    // The views and pointers collected here refer into rule, which outlives them.
    std::vector<std::string_view> operations;
    std::size_t i = 1;
    for (; i < rule.items.size() && rule.items[i].kind == Item::Kind::symbol; ++i) {
        operations.push_back(rule.items[i].text);
    }
    std::vector<const Item*> filters;
    for (; i < rule.items.size(); ++i) {
        if (rule.items[i].kind != Item::Kind::form) refuse("unexpected item in " + describe(rule));
        filters.push_back(&rule.items[i]);
    }
    if (operations.empty()) refuse("rule without operation: " + describe(rule));

    std::uint32_t access = 0;
    bool file_rule = false;
    bool network_rule = false;
    for (const std::string_view op : operations) {
        bool is_file = false;
        const std::uint32_t bits = file_access(op, is_file);
        if (is_file) {
            file_rule = true;
            // Rights of several operations add up: file-read* gives 1|2 = 3 and process-exec 1|8 =
            // 9, together 11.
            access |= bits;
        } else if (op == "network-bind" || op == "network-inbound") {
            network_rule = true;
        } else if (op == "process-info*") {
            if (filters.size() != 1 || describe(*filters[0]) != "(target self)") refuse("unsupported " + describe(rule));
            // Setting the flag before the next check is harmless, since a refusal discards the
            // whole SandboxRules.
            rules.process_info_self = true;
            if (operations.size() != 1) refuse("unsupported " + describe(rule));
            return;
        } else if (op == "system-socket") {
            if (operations.size() != 1 || filters.size() != 1 ||
                describe(*filters[0]) != "(socket-domain AF_UNIX)") {
                refuse("unsupported " + describe(rule));
            }
            rules.unix_sockets = true;
            return;
        } else if (op == "sysctl-read" || op == "mach-bootstrap" || op == "mach-lookup") {
            // No such services here: the rule grants nothing. mach-lookup names services.
            if (operations.size() != 1) refuse("unsupported " + describe(rule));
            for (const Item* f : filters) {
                std::string name;
                // Filters are acceptable only for mach-lookup, as (global-name "..."). They are
                // checked although the name is then unused, so a malformed rule is still refused.
                if (op != "mach-lookup" || !string_filter(*f, "global-name", name)) refuse("unsupported " + describe(rule));
            }
            return;
        } else {
            refuse("unsupported operation " + std::string(op));
        }
    }
    // File and socket filters have different shapes, so one rule cannot carry both kinds of
    // operation.
    if (file_rule && network_rule) refuse("unsupported " + describe(rule));
    if (network_rule) {
        // (local unix-socket (path-literal "P"))
        for (const Item* f : filters) {
            std::string path;
            if (f->items.size() != 3 || !is_symbol(f->items[0], "local") || !is_symbol(f->items[1], "unix-socket") ||
                !string_filter(f->items[2], "path-literal", path) || path.empty() || path.front() != '/') {
                refuse("unsupported " + describe(rule));
            }
            // Binding and inbound traffic share this one list, so a rule naming both operations
            // adds its path once. Without filters the rule adds nothing.
            rules.socket_paths.push_back(path);
        }
        return;
    }
    for (const Item* f : filters) {
        std::string path;
        const bool literal = string_filter(*f, "literal", path);
        if (!literal && !string_filter(*f, "subpath", path)) refuse("unsupported filter " + describe(*f));
        if (path.empty() || path.front() != '/') refuse("profile paths must be absolute");
        // Comes after the filter checks, so a metadata-only rule must still be well formed but
        // leaves no grant without rights. With access 11, a literal is stored with 9 and a subpath
        // with 11.
        if (access == 0) continue;
        // A single file never needs directory listing rights.
        (literal ? rules.literals : rules.subpaths).push_back({path, literal ? (access & ~read_dir) : access});
    }
}

// Denials of IP networking are what "(deny default)" already enforces here.
void deny_rule(const Item& rule) {
    // Compares the whole printed rule, so order and spelling count while spacing does not. An
    // accepted denial changes nothing in the rules.
    const std::string text = describe(rule);
    if (text != "(deny network-outbound (remote ip \"*:*\"))" &&
        text != "(deny network-inbound network-bind (local ip \"*:*\"))") {
        refuse("unsupported " + text);
    }
}

}  // namespace

SandboxRules parse_sandbox_profile(std::string_view profile) {
    Reader reader(profile);
    // The two opening forms are mandatory and in this order. at_end is tested first so that a
    // profile that stops early gets this message instead of the reader's "expected a rule".
    if (reader.at_end() || describe(reader.form()) != "(version 1)") refuse("must start with (version 1)");
    if (reader.at_end() || describe(reader.form()) != "(deny default)") refuse("must deny by default");
    SandboxRules rules;
    while (!reader.at_end()) {
        const Item rule = reader.form();
        if (rule.items.empty()) refuse("empty rule");
        if (is_symbol(rule.items[0], "allow")) {
            allow_rule(rule, rules);
        } else if (is_symbol(rule.items[0], "deny")) {
            deny_rule(rule);
        } else {
            refuse("unsupported " + describe(rule));
        }
    }
    return rules;
}

}  // namespace orvex::appliance::sandbox
