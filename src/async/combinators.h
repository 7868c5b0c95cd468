#pragma once

// when_all and race: run several tasks concurrently inside one task.
//
// Both start their children at the first await, in argument order, on the
// owning context; children are told apart by position.
// - when_all(a, b, ...) ends when every child has ended and hands back all
//   values in argument order. Destroying it cancels every child still running.
// - race(a, b, ...) ends when the first child ends; its value comes back as the
//   variant alternative of its position. The other children are destroyed at
//   once: their guards run, their timers and registrations go, and a result
//   they would have produced later is never seen. When several end before the
//   race resumes, the one that ended first wins. Destroying the race cancels all.

#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "async/driver.h"
#include "async/task.h"
#include "async/wait.h"

namespace vorna::async {

namespace detail {

struct GroupState {
    Waker waker;
    std::size_t finished = 0;
    std::optional<std::size_t> first;
};

template <std::size_t I, class D>
void watch_driver(D& driver, GroupState* group) {
    driver->on_done([group] {
        ++group->finished;
        if (!group->first) group->first = I;
        group->waker.wake();
    });
}

}  // namespace detail

template <class... Ts>
Task<std::tuple<ValueOf<Ts>...>> when_all(Task<Ts>... tasks) {
    detail::GroupState group;
    auto root = detail::root_for_new_work();
    std::tuple<std::unique_ptr<detail::Driver<Ts>>...> drivers{
        std::make_unique<detail::Driver<Ts>>(std::move(tasks), root)...};
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
        (detail::watch_driver<Is>(std::get<Is>(drivers), &group), ...);
        (std::get<Is>(drivers)->start_now(), ...);
    }(std::index_sequence_for<Ts...>{});
    co_await wait_until([&group](const Waker& waker) {
        group.waker = waker;
        return group.finished == sizeof...(Ts);
    });
    co_return [&]<std::size_t... Is>(std::index_sequence<Is...>) {
        return std::tuple<ValueOf<Ts>...>(std::get<Is>(drivers)->take()...);
    }(std::index_sequence_for<Ts...>{});
}

template <class... Ts>
Task<std::variant<ValueOf<Ts>...>> race(Task<Ts>... tasks) {
    detail::GroupState group;
    auto root = detail::root_for_new_work();
    std::tuple<std::unique_ptr<detail::Driver<Ts>>...> drivers{
        std::make_unique<detail::Driver<Ts>>(std::move(tasks), root)...};
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
        (detail::watch_driver<Is>(std::get<Is>(drivers), &group), ...);
        // Once one child ended during its first step, the rest need not start.
        ((group.first ? void() : std::get<Is>(drivers)->start_now()), ...);
    }(std::index_sequence_for<Ts...>{});
    co_await wait_until([&group](const Waker& waker) {
        group.waker = waker;
        return group.first.has_value();
    });
    std::optional<std::variant<ValueOf<Ts>...>> result;
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
        ((*group.first == Is ? (void)result.emplace(std::in_place_index<Is>, std::get<Is>(drivers)->take())
                             : void()),
         ...);
    }(std::index_sequence_for<Ts...>{});
    co_return std::move(*result);  // the losers are destroyed with this frame
}

}  // namespace vorna::async
