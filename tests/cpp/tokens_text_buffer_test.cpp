// The buffer of a token stream's text: appends of every length that its copies tell
// apart, across its growth, against std::string doing the same.
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "tokens/text_buffer.hpp"

namespace {

using kestrow::tokens::TextBuffer;

// 80 distinct bytes, so that a byte copied from the wrong place shows.
const std::string kSource = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) {
        s += static_cast<char>('!' + i);
    }
    return s;
}();

TEST(TokensTextBuffer, AppendsEveryLengthAtEveryOffsetAsTheyStand) {
    // Each length from 0 to 70 (past the fixed-size copies' 32) after a text of each
    // length from 0 to 40, so that copies end at, before and past the capacity.
    for (std::size_t before = 0; before <= 40; ++before) {
        for (std::size_t length = 0; length <= 70; ++length) {
            TextBuffer buffer;
            std::string expected;
            buffer.append(std::string_view(kSource).substr(10, before));
            expected.append(kSource, 10, before);
            // The source is a copy of its own, so that reading past its end would be seen
            // by the address sanitizer.
            const std::string piece = kSource.substr(80 - length);
            buffer.append(piece);
            expected += piece;
            ASSERT_EQ(std::string_view(buffer), expected) << before << " + " << length;
            ASSERT_LE(buffer.size(), buffer.capacity());
        }
    }
}

TEST(TokensTextBuffer, GrowsCopiesMovesAndTruncates) {
    TextBuffer buffer;
    EXPECT_TRUE(buffer.empty());
    EXPECT_NE(buffer.data(), nullptr);  // handed on as a pointer and a size, also when empty
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        buffer.push_back(static_cast<char>('a' + i % 26));
        buffer.append(3, '#');
        buffer.append(kSource.substr(0, static_cast<std::size_t>(i % 40)));
        expected += static_cast<char>('a' + i % 26);
        expected.append(3, '#');
        expected += kSource.substr(0, static_cast<std::size_t>(i % 40));
    }
    ASSERT_EQ(std::string_view(buffer), expected);

    // Its own text again, from a place in it, across a growth.
    const std::size_t size = buffer.size();
    buffer.append_own(7, size - 7);
    expected += expected.substr(7);
    ASSERT_EQ(std::string_view(buffer), expected);

    // A view of its own text, appended when the buffer must grow for it: the old buffer
    // is read before it is given back (the sanitizer build sees a read after the free).
    for (std::size_t start : {std::size_t{0}, std::size_t{3}}) {
        TextBuffer own;
        own.append("0123456789abcdefghij");
        std::string want(own);
        while (own.size() <= 4096) {
            const std::string_view view = own;
            own.append(view.substr(start));
            want += want.substr(start);
            ASSERT_EQ(std::string_view(own), want);
        }
    }

    TextBuffer copy(buffer);
    buffer.truncate(5);
    EXPECT_EQ(std::string_view(buffer), expected.substr(0, 5));
    EXPECT_EQ(std::string_view(copy), expected);

    TextBuffer moved(std::move(copy));
    EXPECT_EQ(std::string_view(moved), expected);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
    copy.append("again");
    EXPECT_EQ(std::string_view(copy), "again");

    moved = buffer;
    EXPECT_EQ(std::string_view(moved), expected.substr(0, 5));
    buffer = std::move(copy);
    EXPECT_EQ(std::string_view(buffer), "again");
}

}  // namespace
