#include "native_arm/sandbox/profile.hpp"

namespace orvex::service::native_arm::sandbox {
namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const { return text_.empty(); }
    bool take(std::string_view token) {
        if (text_.substr(0, token.size()) != token) return false;
        text_.remove_prefix(token.size());
        return true;
    }
    void skip_spaces() {
        while (!text_.empty() && text_.front() == ' ') text_.remove_prefix(1);
    }
    bool string(std::string& out) {
        if (!take("\"")) return false;
        out.clear();
        while (!text_.empty()) {
            char c = text_.front();
            text_.remove_prefix(1);
            if (c == '"') return true;
            if (c == '\\') {
                if (text_.empty()) return false;
                c = text_.front();
                text_.remove_prefix(1);
                if (c != '\\' && c != '"') return false;
            }
            out += c;
        }
        return false;
    }
    // FILTER... ")"
    bool filters(std::vector<PathFilter>& out) {
        for (;;) {
            skip_spaces();
            if (take(")")) return !out.empty();
            PathFilter filter;
            if (take("(literal ")) {
                filter.subpath = false;
            } else if (take("(subpath ")) {
                filter.subpath = true;
            } else {
                return false;
            }
            if (!string(filter.path) || !take(")") || filter.path.empty() || filter.path.front() != '/') return false;
            out.push_back(std::move(filter));
        }
    }

private:
    std::string_view text_;
};

}  // namespace

std::optional<ProfileRules> parse_profile(std::string_view text, std::string& why) {
    Reader r(text);
    if (!r.take("(version 1)") || !r.take("(deny default)")) {
        why = "profile must start with (version 1)(deny default)";
        return std::nullopt;
    }
    ProfileRules rules;
    while (!r.at_end()) {
        r.skip_spaces();
        if (r.at_end()) break;
        // Denials restate the default; this platform enforces them in every case.
        if (r.take("(deny network*)") || r.take("(deny process-fork)")) continue;
        if (r.take("(allow signal (target self))")) {
            rules.signal_self = true;
            continue;
        }
        if (r.take("(allow sysctl-read)")) {
            rules.sysctl_read = true;
            continue;
        }
        std::vector<PathFilter>* target = nullptr;
        if (r.take("(allow process-exec ")) target = &rules.execute;
        else if (r.take("(allow file-read-metadata ")) target = &rules.read_metadata;
        else if (r.take("(allow file-read-data ")) target = &rules.read_data;
        else if (r.take("(allow file-read* ")) target = &rules.read;
        else if (r.take("(allow file-map-executable ")) target = &rules.map_executable;
        else if (r.take("(allow file-write* ")) target = &rules.write;
        if (target == nullptr) {
            why = "unsupported profile rule";
            return std::nullopt;
        }
        if (!r.filters(*target)) {
            why = "malformed path filter";
            return std::nullopt;
        }
    }
    return rules;
}

}  // namespace orvex::service::native_arm::sandbox
