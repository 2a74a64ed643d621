// Test helper: names a parameterised test after its case's `name`, in the characters GoogleTest allows.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace kernel_test {

template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

}  // namespace kernel_test
