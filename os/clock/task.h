// What an event runs: any callable that takes nothing, held in place when it is small (a lambda of a few
// pointers, or a std::function), so scheduling an event on the clock's real-time thread asks the heap for
// nothing. A larger callable goes to the heap. Move-only.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace cvclock {

class Task {
public:
    static constexpr std::size_t kInlineBytes = 64;

    Task() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task> &&
                                                      std::is_invocable_r_v<void, std::decay_t<F>&>>>
    Task(F&& fn) {  // NOLINT(google-explicit-constructor): a lambda is a task
        using Fn = std::decay_t<F>;
        if constexpr (sizeof(Fn) <= kInlineBytes && alignof(Fn) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<Fn>) {
            new (buffer_) Fn(std::forward<F>(fn));
            ops_ = &kInlineOps<Fn>;
        } else {
            *reinterpret_cast<Fn**>(buffer_) = new Fn(std::forward<F>(fn));
            ops_ = &kHeapOps<Fn>;
        }
    }
    Task(Task&& other) noexcept { Take(other); }
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            Reset();
            Take(other);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { Reset(); }

    explicit operator bool() const { return ops_ != nullptr; }
    void operator()() { ops_->call(buffer_); }
    void Reset() {
        if (ops_ != nullptr) ops_->destroy(buffer_);
        ops_ = nullptr;
    }

private:
    struct Ops {
        void (*call)(void* self);
        void (*move)(void* from, void* to);  // leaves `from` destroyed
        void (*destroy)(void* self);
    };
    template <typename Fn>
    static constexpr Ops kInlineOps{
        [](void* self) { (*static_cast<Fn*>(self))(); },
        [](void* from, void* to) {
            new (to) Fn(std::move(*static_cast<Fn*>(from)));
            static_cast<Fn*>(from)->~Fn();
        },
        [](void* self) { static_cast<Fn*>(self)->~Fn(); }};
    template <typename Fn>
    static constexpr Ops kHeapOps{
        [](void* self) { (**static_cast<Fn**>(self))(); },
        [](void* from, void* to) { *static_cast<Fn**>(to) = *static_cast<Fn**>(from); },
        [](void* self) { delete *static_cast<Fn**>(self); }};

    void Take(Task& other) {
        if (other.ops_ == nullptr) return;
        other.ops_->move(other.buffer_, buffer_);
        ops_ = other.ops_;
        other.ops_ = nullptr;
    }

    alignas(std::max_align_t) unsigned char buffer_[kInlineBytes];
    const Ops* ops_ = nullptr;
};

}  // namespace cvclock
