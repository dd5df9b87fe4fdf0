#pragma once
// A non-owning reference to a callable, for calls that run the callable before they
// return (so the referenced object outlives every use). Unlike std::function it never
// copies the callable and never allocates: a lambda that captures by reference costs two
// pointers, however many variables it captures.

#include <memory>
#include <type_traits>
#include <utility>

namespace orvex {

template <typename Signature>
class FunctionRef;

template <typename Result, typename... Arguments>
class FunctionRef<Result(Arguments...)> {
public:
    // An empty reference (calling it is an error; empty() tells).
    FunctionRef() noexcept = default;

    template <typename Callable,
              typename = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<Callable>, FunctionRef> &&
                                          std::is_invocable_r_v<Result, Callable&, Arguments...>>>
    FunctionRef(Callable&& callable) noexcept  // NOLINT: converts like std::function
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          call_([](void* object, Arguments... arguments) -> Result {
              return (*static_cast<std::remove_reference_t<Callable>*>(object))(std::forward<Arguments>(arguments)...);
          }),
          empty_(false) {
        // An empty std::function (or a null function pointer) is an empty reference.
        if constexpr (std::is_constructible_v<bool, const std::remove_reference_t<Callable>&>) {
            empty_ = !static_cast<bool>(callable);
        }
    }

    Result operator()(Arguments... arguments) const { return call_(object_, std::forward<Arguments>(arguments)...); }
    bool empty() const noexcept { return empty_; }

private:
    void* object_ = nullptr;
    Result (*call_)(void*, Arguments...) = nullptr;
    bool empty_ = true;
};

}  // namespace orvex
