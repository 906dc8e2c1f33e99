#pragma once
// Reading a lyric service's outcome in a test: its value, or (the test failing) an empty one.

#include <utility>

#include <gtest/gtest.h>

#include <lyrics_search.hpp>

namespace qd::test {

template <class T> T value_of(lyrics_search::outcome<T> got) {
    if (got)
        return std::move(*got);
    ADD_FAILURE() << "failed: " << got.error().message;
    return T{};
}

} // namespace qd::test
