#pragma once
// A refusal whose message is the text the user sees and whose detail tells the log which
// path or value broke which rule, so that a refused start-up can be diagnosed without
// tracing the program.

#include <stdexcept>
#include <string>
#include <utility>

namespace orvex::service {

class RefusalDetail {
public:
    explicit RefusalDetail(std::string detail) : detail_(std::move(detail)) {}
    virtual ~RefusalDetail() = default;
    const std::string& detail() const noexcept { return detail_; }

private:
    std::string detail_;
};

class DetailedRuntimeError : public std::runtime_error, public RefusalDetail {
public:
    DetailedRuntimeError(const std::string& message, std::string detail)
        : std::runtime_error(message), RefusalDetail(std::move(detail)) {}
};

class DetailedInvalidArgument : public std::invalid_argument, public RefusalDetail {
public:
    DetailedInvalidArgument(const std::string& message, std::string detail)
        : std::invalid_argument(message), RefusalDetail(std::move(detail)) {}
};

// The detail of an error, or empty when it carries none.
inline std::string refusal_detail(const std::exception& error) {
    const auto* detailed = dynamic_cast<const RefusalDetail*>(&error);
    return detailed != nullptr ? detailed->detail() : std::string{};
}

}  // namespace orvex::service
