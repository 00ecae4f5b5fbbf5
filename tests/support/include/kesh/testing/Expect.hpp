#pragma once
// GoogleTest checks of thrown exceptions.
#include <exception>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace kesh::testing {

// Runs `f`, which must throw E with exactly `text`.
template <class E, class F>
void expectThrowWithText(F&& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "nothing thrown, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// The text of the E that `f` throws, or "no exception" when it throws none,
// for checks of texts that are built at run time.
template <class E, class F>
std::string whatThrown(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "no exception";
}

// The text of the exception that `action` throws, empty when it throws none.
inline std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace kesh::testing
