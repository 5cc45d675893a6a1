#pragma once

// A non-owning reference to a callable: a pointer to the callable and a trampoline that calls it. Unlike
// std::function it never allocates, so the audio thread can hand a lambda to a parallel-for or a main-thread
// hop can pass its work by reference. The referenced callable must outlive every call made through the
// reference; binding a temporary lambda is fine when the reference is used within the same full expression.

#include <memory>
#include <type_traits>
#include <utility>

namespace QuenmoorSynth {

template <class Signature>
class FunctionRef;

template <class Result, class... Arguments>
class FunctionRef<Result(Arguments...)> {
public:
    template <class Callable>
    requires(!std::is_same_v<std::remove_cvref_t<Callable>, FunctionRef> &&
             std::is_invocable_r_v<Result, Callable&, Arguments...>) FunctionRef(Callable&& callable)
    noexcept
        : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(callable))))
        , trampoline_([](void* target, Arguments... arguments) -> Result {
            return (*static_cast<std::remove_reference_t<Callable>*>(target))(
                std::forward<Arguments>(arguments)...);
        }) {}

    Result operator()(Arguments... arguments) const {
        return trampoline_(callable_, std::forward<Arguments>(arguments)...);
    }

private:
    void* callable_;
    Result (*trampoline_)(void*, Arguments...);
};

} // namespace QuenmoorSynth
