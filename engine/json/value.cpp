#include "json.hpp"

namespace orvex::json {
namespace {

bool is_nonempty_container(const Value& value) noexcept {
    return (value.isArray() && !value.asArray().empty()) || (value.isObject() && !value.asObject().empty());
}

// Moves every non-empty container child of `value` to `pending` and empties `value`.
void detach_nested(Value& value, std::vector<Value>& pending) {
    if (value.isArray()) {
        for (Value& element : value.asArray()) {
            if (is_nonempty_container(element)) {
                pending.push_back(std::move(element));
            }
        }
        value.asArray().clear();
    } else if (value.isObject()) {
        for (auto& member : value.asObject()) {
            if (is_nonempty_container(member.second)) {
                pending.push_back(std::move(member.second));
            }
        }
        value.asObject().clear();
    }
}

}  // namespace

Value::Value(Value&& other) noexcept : content_(std::move(other.content_)) {}

Value::~Value() {
    // A container whose children hold no non-empty container is destroyed by the
    // variant directly: that recursion is one level deep.
    bool nested = false;
    if (auto* array = std::get_if<Array>(&content_)) {
        for (const Value& element : *array) {
            if (is_nonempty_container(element)) {
                nested = true;
                break;
            }
        }
    } else if (auto* object = std::get_if<Object>(&content_)) {
        for (const auto& member : *object) {
            if (is_nonempty_container(member.second)) {
                nested = true;
                break;
            }
        }
    }
    if (!nested) {
        return;
    }
    // Flatten the tree with a work list so the destruction depth stays constant.
    std::vector<Value> pending;
    detach_nested(*this, pending);
    while (!pending.empty()) {
        Value value = std::move(pending.back());
        pending.pop_back();
        detach_nested(value, pending);
    }
}

}  // namespace orvex::json
