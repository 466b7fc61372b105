#include "tokens/token_stream.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "blocks.hpp"
#include "error.hpp"
#include "tokens/lexer.hpp"
#include "tokens/lexical.hpp"
#include "xml/utf8.hpp"

namespace kestrow::tokens {

namespace {

bool is_int_suffix(std::string_view suffix) {
    static constexpr std::array<std::string_view, 12> kSuffixes = {
        "u8", "u16", "u32", "u64", "u128", "usize", "i8", "i16", "i32", "i64", "i128", "isize"};
    return std::find(kSuffixes.begin(), kSuffixes.end(), suffix) != kSuffixes.end();
}

void check_suffix(std::string_view suffix) {
    if (!is_int_suffix(suffix)) {
        fail("`" + std::string(suffix) + "` is not an integer suffix");
    }
}

constexpr char kHex[] = "0123456789abcdef";

// Characters that are valid in a literal but kept out of the text all the same: other
// control characters, and the bidirectional overrides that the compiler rejects in
// literals.
bool needs_unicode_escape(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Writes `\u{…}` for `c` at `out` (room for 10 bytes) and returns its length.
std::size_t write_unicode_escape(char* out, char32_t c) {
    const std::size_t digits = std::max<std::size_t>(1, (std::bit_width(std::uint32_t{c}) + 3) / 4);
    out[0] = '\\';
    out[1] = 'u';
    out[2] = '{';
    for (std::size_t i = 0; i < digits; ++i) {
        out[2 + digits - i] = kHex[(c >> (4 * i)) & 0xF];
    }
    out[3 + digits] = '}';
    return digits + 4;
}

// The character of a literal's value at `pos`, of `len` bytes; fails on malformed UTF-8.
char32_t literal_char(std::string_view value, std::size_t pos, std::size_t& len) {
    const char32_t c = decode_utf8(value, pos, len);
    if (len == 0) {
        fail("a string literal's value is not valid UTF-8");
    }
    return c;
}

// Plain bytes are read sixteen at a time.
constexpr std::size_t kBlock = 16;

static_assert(kBlock == blocks::kSize);

// How many of the bytes at `p` (kBlock of them) are plain before the first that is not
// (kBlock when all are).
std::size_t plain_prefix(const char* p) {
    const blocks::Bytes v = blocks::load(p);
    // Signed, one more than a byte is below 0x21 for the control characters, for 0x7F
    // (which becomes -0x80) and for the bytes from 0x80 up.
    const blocks::Lanes special = (reinterpret_cast<blocks::Lanes>(v + 1) < 0x21) |
                                  (reinterpret_cast<blocks::Lanes>(v) == '"') |
                                  (reinterpret_cast<blocks::Lanes>(v) == '\\');
    return blocks::first_lane(special);
}

// True when the eight bytes of `w` are ASCII and none is a carriage return: a byte with
// its high bit set marks itself, and (b ^ '\r') + 0x7F sets the high bit of a byte unless
// it is a carriage return, without a carry into the next byte once none has it set.
bool ascii_without_cr(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    return ((w | ~((w ^ ('\r' * kOnes)) + 0x7F * kOnes)) & (0x80 * kOnes)) == 0;
}

constexpr char kOpen[] = {'(', '{', '['};
constexpr char kClose[] = {')', '}', ']'};

}  // namespace

TokenStream& TokenStream::append_copy() {
    const TokenStream copy(*this);
    return append(copy);
}

std::string TokenStream::take_text() {
    std::string text(this->text());
    *this = TokenStream();
    return text;
}

TokenStream& TokenStream::ident(std::string_view text) {
    return append(tokens::ident(text));
}

TokenStream& TokenStream::punct(char c, Spacing spacing) {
    if (!is_punct_char(c) || c == '\'') {
        fail("`" + std::string(1, c) + "` is not a punctuation character");
    }
    punctuation(c, spacing == Spacing::Joint);
    return *this;
}

TokenStream& TokenStream::puncts(std::string_view ops) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
        punct(ops[i], i + 1 < ops.size() ? Spacing::Joint : Spacing::Alone);
    }
    return *this;
}

TokenStream& TokenStream::lifetime(std::string_view name) {
    if (!is_identifier(name)) {
        fail("`'" + std::string(name) + "` is not a valid lifetime");
    }
    // The `'` is Joint and its identifier follows it: no space between.
    before(First::Apostrophe);
    text_.push_back('\'');
    text_.append(name);
    after(Last::Ident);
    return *this;
}

TokenStream& TokenStream::int_unsuffixed(std::uint64_t value) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    word(First::Literal, Last::Literal, std::string_view(p, static_cast<std::size_t>(end - p)));
    return *this;
}

TokenStream& TokenStream::int_suffixed(std::uint64_t value, std::string_view suffix) {
    check_suffix(suffix);
    int_unsuffixed(value);
    text_.append(suffix);
    return *this;
}

TokenStream& TokenStream::int_suffixed(std::int64_t value, std::string_view suffix) {
    check_suffix(suffix);
    // The lexer reads `-1i32` as `-` and `1i32`, so that is how a negative value is built.
    std::uint64_t magnitude = static_cast<std::uint64_t>(value);
    if (value < 0) {
        punct('-');
        magnitude = ~magnitude + 1;
    }
    int_unsuffixed(magnitude);
    text_.append(suffix);
    return *this;
}

TokenStream& TokenStream::int_suffixed(std::uint32_t value, std::string_view suffix) {
    return int_suffixed(static_cast<std::uint64_t>(value), suffix);
}

TokenStream& TokenStream::int_suffixed(std::int32_t value, std::string_view suffix) {
    return int_suffixed(static_cast<std::int64_t>(value), suffix);
}

TokenStream& TokenStream::string_lit(std::string_view value) {
    // Room for the value, its quotes and a few escapes, so that a long text is not
    // copied again and again as it grows.
    reserve(value.size() + value.size() / 16 + 3);
    StringLitBuilder literal(*this);
    literal.add(value);
    literal.finish();
    return *this;
}

TokenStream& TokenStream::raw_string_lit(std::string_view value) {
    // A raw string can hold neither a carriage return nor the characters that the
    // compiler refuses in literals; such a value becomes an ordinary string.
    bool raw_ok = true;
    for (std::size_t pos = 0; pos < value.size();) {
        if (pos + 8 <= value.size()) {
            std::uint64_t w;
            std::memcpy(&w, value.data() + pos, 8);
            if (ascii_without_cr(w)) {
                pos += 8;
                continue;
            }
        }
        const unsigned char b = static_cast<unsigned char>(value[pos]);
        if (b < 0x80) {
            raw_ok = raw_ok && b != '\r';
            ++pos;
            continue;
        }
        std::size_t len;
        const char32_t c = literal_char(value, pos, len);
        if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
            raw_ok = false;
        }
        pos += len;
    }
    if (!raw_ok) {
        return string_lit(value);
    }
    // One more `#` than the longest run of them after any `"` of the value.
    std::size_t hashes = 0;
    for (std::size_t i = value.find('"'); i != std::string_view::npos; i = value.find('"', i + 1)) {
        std::size_t run = 0;
        while (i + 1 + run < value.size() && value[i + 1 + run] == '#') {
            ++run;
        }
        hashes = std::max(hashes, run + 1);
    }
    before(First::Literal);
    text_.push_back('r');
    text_.append(hashes, '#');
    text_.push_back('"');
    text_.append(value);
    text_.push_back('"');
    text_.append(hashes, '#');
    after(Last::Literal);
    return *this;
}

TokenStream& TokenStream::byte_string_lit(std::string_view bytes) {
    before(First::Literal);
    text_.append("b\"");
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b == 0) {
            text_.append("\\0");
        } else if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
            text_.push_back(ch);
        } else {
            text_.append("\\x");
            text_.push_back(kHex[b >> 4]);
            text_.push_back(kHex[b & 0xF]);
        }
    }
    text_.push_back('"');
    after(Last::Literal);
    return *this;
}

TokenStream& TokenStream::literal_source(std::string_view text) {
    word(First::Literal, Last::Literal, text);
    return *this;
}

TokenStream& TokenStream::open(Delimiter delimiter) {
    if (delimiter != Delimiter::None) {
        before(First::Open);
        text_.push_back(kOpen[static_cast<std::size_t>(delimiter)]);
        after(Last::Open);
    }
    return *this;
}

TokenStream& TokenStream::close(Delimiter delimiter) {
    if (delimiter != Delimiter::None) {
        before(First::Close);
        text_.push_back(kClose[static_cast<std::size_t>(delimiter)]);
        after(Last::Close);
    }
    return *this;
}

TokenStream& TokenStream::group(Delimiter delimiter, const TokenStream& inner) {
    reserve(inner.text_.size() + 3);
    open(delimiter);
    append(inner);
    return close(delimiter);
}

TokenStream& TokenStream::append_token(const Token& token) {
    switch (token.kind) {
        case Token::Kind::Ident:
            word(First::Ident, Last::Ident, token.text);
            break;
        case Token::Kind::Literal:
            word(First::Literal, Last::Literal, token.text);
            break;
        case Token::Kind::Punct:
            punctuation(token.text[0], token.spacing == Spacing::Joint);
            break;
        case Token::Kind::Group:
            open(token.delimiter);
            for (const Token& t : token.inner) {
                append_token(t);
            }
            close(token.delimiter);
            break;
    }
    return *this;
}

std::vector<Token> TokenStream::tokens() const {
    std::vector<Token> out = lex(text_, false);
    if (last_ >= Last::Joint && !out.empty()) {
        out.back().spacing = Spacing::Joint;
    }
    return out;
}

StringLitBuilder::StringLitBuilder(TokenStream& out) : out_(out) {
    out_.before(TokenStream::First::Literal);
    buffer_[used_++] = '"';
    begin_ = mark();
}

void StringLitBuilder::write_held_line_feeds() {
    if (!written_) {
        return;
    }
    for (; line_feeds_ > 0; --line_feeds_) {
        make_room(2);
        buffer_[used_++] = '\\';
        buffer_[used_++] = 'n';
    }
}

void StringLitBuilder::finish() {
    make_room(1);
    buffer_[used_++] = '"';
    flush();
    out_.after(TokenStream::Last::Literal);
}

void StringLitBuilder::flush() {
    out_.text_.append(buffer_, used_);
    used_ = 0;
}

char StringLitBuilder::at(std::size_t mark) const {
    const std::size_t flushed = out_.text_.size();
    return mark < flushed ? out_.text_[mark] : buffer_[mark - flushed];
}

// A run of plain bytes is copied a block at a time as it is read: each block whole, then
// only its plain bytes counted as written.
[[gnu::always_inline]] inline std::size_t StringLitBuilder::copy_plain_run(const char* data,
                                                                           std::size_t pos,
                                                                           std::size_t size) {
    std::size_t used = used_;
    while (pos + kBlock <= size) {
        if (used > kBuffer - kSlack) {
            used_ = used;
            flush();
            used = 0;
        }
        std::memcpy(buffer_ + used, data + pos, kBlock);
        const std::size_t plain = plain_prefix(data + pos);
        used += plain;
        pos += plain;
        if (plain < kBlock) {
            used_ = used;
            return pos;
        }
    }
    used_ = used;
    if (pos < size) {
        // The last bytes, followed by zero bytes, which end the run.
        make_room(kSlack);
        char last[kBlock] = {};
        std::memcpy(last, data + pos, size - pos);
        std::memcpy(buffer_ + used_, last, kBlock);
        const std::size_t plain = plain_prefix(last);
        used_ += plain;
        pos += plain;
    }
    return pos;
}

std::size_t StringLitBuilder::escape_char(std::string_view text, std::size_t pos, bool& white) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
        white = b >= 0x09 && b <= 0x0D;
        char* const o = buffer_ + used_;
        o[0] = '\\';
        switch (b) {
            case '"':
            case '\\':
                o[1] = static_cast<char>(b);
                break;
            case '\n':
                o[1] = 'n';
                break;
            case '\r':
                o[1] = 'r';
                break;
            case '\t':
                o[1] = 't';
                break;
            case 0:
                o[1] = '0';
                break;
            default:
                used_ += write_unicode_escape(o, b);
                return 1;
        }
        used_ += 2;
        return 1;
    }
    std::size_t len;
    const char32_t c = literal_char(text, pos, len);
    white = xml::is_unicode_whitespace(c);
    if (needs_unicode_escape(c)) {
        used_ += write_unicode_escape(buffer_ + used_, c);
    } else {
        std::memcpy(buffer_ + used_, text.data() + pos, len);
        used_ += len;
    }
    return len;
}

void StringLitBuilder::add(std::string_view value) {
    std::size_t pos = 0;
    while ((pos = copy_plain_run(value.data(), pos, value.size())) < value.size()) {
        bool white;
        pos += escape_char(value, pos, white);
    }
}

namespace {

// The end of the white space at `pos` of `text` that stays within its line.
std::size_t line_space_end(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[pos]);
        if (b == ' ' || (b >= 0x09 && b <= 0x0D && b != '\n')) {
            ++pos;
            continue;
        }
        std::size_t len;
        if (b < 0x80 || !xml::is_unicode_whitespace(decode_utf8(text, pos, len))) {
            break;
        }
        pos += len;
    }
    return pos;
}

}  // namespace

// One pass over the text: the lines are found, trimmed and escaped as it is read. A
// line's leading white space is skipped; its trailing white space is written like the
// rest and dropped at the line's end, back to the end of its last character that is not
// white space.
std::size_t StringLitBuilder::add_lines(std::string_view text) {
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t pos = 0;
    std::size_t first_line = kNoLine;
    while (true) {
        pos = line_space_end(text, pos);
        if (pos == size) {
            return first_line;
        }
        if (data[pos] == '\n') {
            line_feeds_ += written_ ? 1 : 0;
            ++pos;
            continue;
        }
        write_held_line_feeds();
        written_ = true;
        std::size_t keep = mark();
        if (first_line == kNoLine) {
            first_line = keep;
        }
        while (true) {
            const std::size_t run_start = mark();
            pos = copy_plain_run(data, pos, size);
            // A run's spaces at its end are white space; what stands before them is not.
            std::size_t end = mark();
            if (end > run_start && (used_ == 0 || buffer_[used_ - 1] == ' ')) {
                while (end > run_start && at(end - 1) == ' ') {
                    --end;
                }
            }
            if (end > run_start) {
                keep = end;
            }
            if (pos == size || data[pos] == '\n') {
                break;
            }
            bool white;
            pos += escape_char(text, pos, white);
            if (!white) {
                keep = mark();
            }
        }
        truncate(keep);
        if (pos == size) {
            return first_line;
        }
        ++pos;
        line_feeds_ = 1;
    }
}

Identifier ident(std::string_view text) {
    if (!is_identifier(text)) {
        fail("`" + std::string(text) + "` is not a valid identifier");
    }
    return Identifier(text);
}

TokenStream string_lit(std::string_view value) {
    return std::move(TokenStream().string_lit(value));
}

TokenStream raw_string_lit(std::string_view value) {
    return std::move(TokenStream().raw_string_lit(value));
}

TokenStream byte_string_lit(std::string_view bytes) {
    return std::move(TokenStream().byte_string_lit(bytes));
}

TokenStream int_unsuffixed(std::uint64_t value) {
    return std::move(TokenStream().int_unsuffixed(value));
}

TokenStream int_suffixed(std::uint64_t value, std::string_view suffix) {
    return std::move(TokenStream().int_suffixed(value, suffix));
}

TokenStream literal_source(std::string_view text) {
    return std::move(TokenStream().literal_source(text));
}

TokenStream join(const std::vector<TokenStream>& items, std::string_view separator, bool trailing) {
    TokenStream out;
    std::size_t bytes = 0;
    for (const TokenStream& item : items) {
        bytes += item.text().size() + separator.size() + 2;
    }
    out.reserve(bytes);
    for (std::size_t i = 0; i < items.size(); ++i) {
        out.append(items[i]);
        if (i + 1 < items.size() || trailing) {
            out.puncts(separator);
        }
    }
    return out;
}

TokenStream concat(const std::vector<TokenStream>& items) {
    TokenStream out;
    std::size_t bytes = 0;
    for (const TokenStream& item : items) {
        bytes += item.text().size() + 1;
    }
    out.reserve(bytes);
    for (const TokenStream& item : items) {
        out.append(item);
    }
    return out;
}

}  // namespace kestrow::tokens
