#pragma once
// The host's audio workgroup as the graph runtime's worker joins it. This host has no
// audio workgroups: the value is always empty and joining it does nothing, but callers
// keep the same hand-over and join steps as on hosts that have them.

#include <cstdint>

namespace orvex::plugin::platform {

class AudioWorkgroup {
public:
    AudioWorkgroup() noexcept = default;
    bool valid() const noexcept { return id_ != 0; }
    bool operator==(const AudioWorkgroup&) const noexcept = default;

    // A joined workgroup; leaving happens when it is reset or destroyed.
    class Token {
    public:
        Token() noexcept = default;
        bool joined() const noexcept { return joined_; }
        void reset() noexcept { joined_ = false; }

    private:
        friend class AudioWorkgroup;
        bool joined_ = false;
    };

    // Joins the calling thread; false for an empty workgroup.
    bool join(Token& token) const noexcept {
        token.joined_ = valid();
        return token.joined_;
    }

private:
    std::uint64_t id_ = 0;
};

}  // namespace orvex::plugin::platform
