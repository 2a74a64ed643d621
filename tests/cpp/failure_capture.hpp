// Test helper: runs code that should raise an internal_failure, keeps its diagnostic off the
// test output, and hands back the failure's message.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "kernel/kernel.hpp"

namespace kernel_test {

struct captured_failure {
    std::string message;     // the internal_failure's message
    std::string diagnostic;  // what was written on standard error meanwhile
};

// The failure that `action` raised, or nothing when it returned normally.
template <class Action>
std::optional<captured_failure> capture_failure(Action&& action) {
    testing::internal::CaptureStderr();
    try {
        std::forward<Action>(action)();
    } catch (const kernel::internal_failure& failure) {
        std::string diagnostic = testing::internal::GetCapturedStderr();
        return captured_failure{failure.message, std::move(diagnostic)};
    } catch (...) {
        testing::internal::GetCapturedStderr();
        throw;
    }
    testing::internal::GetCapturedStderr();
    return std::nullopt;
}

// The message of the failure that `action` raised; an empty string (and a test failure) when
// it raised none.
template <class Action>
std::string failure_message(Action&& action) {
    const auto failure = capture_failure(std::forward<Action>(action));
    if (!failure) {
        ADD_FAILURE() << "expected an internal_failure, but none was raised";
        return {};
    }
    return failure->message;
}

}  // namespace kernel_test
