#include "xml/reader.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "xml/utf8.hpp"

namespace kestrow::xml {

namespace {

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Byte classes, one bit each: the control characters that a document may not contain
// (every C0 control but tab, LF and CR), and the bytes at which skip_until() can stop.
// A C0 control is one byte, never part of a longer UTF-8 sequence, so a byte test finds
// it whatever the encoding of the bytes around it.
constexpr unsigned char forbidden_class = 1;
constexpr unsigned char less_class = 2;
constexpr unsigned char amp_class = 4;
constexpr unsigned char double_quote_class = 8;
constexpr unsigned char single_quote_class = 16;
constexpr unsigned char bracket_class = 32;   // `]`, which may start `]]>`
constexpr unsigned char name_end_class = 64;  // white space, `=`, `/` and `>`
constexpr unsigned char space_class = 128;    // space, tab, CR and LF
constexpr std::array<unsigned char, 256> byte_classes = [] {
    std::array<unsigned char, 256> classes{};
    for (unsigned char c = 0; c < 0x20; ++c) {
        if (c != '\t' && c != '\n' && c != '\r') {
            classes[c] = forbidden_class;
        }
    }
    classes['<'] = less_class;
    classes['&'] = amp_class;
    classes['"'] = double_quote_class;
    classes['\''] = single_quote_class;
    classes[']'] = bracket_class;
    for (unsigned char c : {' ', '\t', '\r', '\n', '=', '/', '>'}) {
        classes[c] |= name_end_class;
    }
    for (unsigned char c : {' ', '\t', '\r', '\n'}) {
        classes[c] |= space_class;
    }
    return classes;
}();

unsigned char class_of(char c) {
    return byte_classes[static_cast<unsigned char>(c)];
}

bool is_forbidden(char c) {
    return (class_of(c) & forbidden_class) != 0;
}

// is_space() for a byte that is there, by the table.
bool is_space_byte(char c) {
    return (class_of(c) & space_class) != 0;
}

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

bool is_hex_digit(int c) {
    return c >= 0 && hex_digit(static_cast<unsigned char>(c)) >= 0;
}

// Whether `c` may stand in a name, and first in it. Bytes from 0x80 up are parts of
// characters beyond ASCII and are let through unjudged.
bool is_name_start(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool is_name_char(int c) {
    return is_name_start(c) || is_digit(c) || c == '-' || c == '.';
}

using blocks::Bytes;
using blocks::first_lane;
using blocks::Lanes;

// The lanes of `v` that hold a byte of one of the classes in `stops` other than the name
// ends, the byte `also` (when not 0), or a control character (tab, LF and CR included).
template <unsigned char stops, char also>
Lanes candidates(Bytes v) {
    // Every control character is white space or forbidden, and so ends a name, as does a
    // space: one compare takes them all.
    Lanes found = (stops & name_end_class) != 0 ? v < 0x21 : v < 0x20;
    if constexpr (also != '\0') {
        found |= v == also;
    }
    if constexpr ((stops & less_class) != 0) {
        found |= v == '<';
    }
    if constexpr ((stops & amp_class) != 0) {
        found |= v == '&';
    }
    if constexpr ((stops & double_quote_class) != 0) {
        found |= v == '"';
    }
    if constexpr ((stops & single_quote_class) != 0) {
        found |= v == '\'';
    }
    if constexpr ((stops & bracket_class) != 0) {
        found |= v == ']';
    }
    if constexpr ((stops & name_end_class) != 0) {
        found |= (v == '=') | (v == '/') | (v == '>');
    }
    return found;
}

// The first byte from `p` on, before `end`, that is not white space; `end` when there is
// none.
const char* skip_white(const char* p, const char* end) {
    for (; end - p >= 16; p += 16) {
        const Bytes v = blocks::load(p);
        const Lanes white = (v == ' ') | (v == '\n') | (v == '\t') | (v == '\r');
        const std::size_t first = first_lane(~white);
        if (first < 16) {
            return p + first;
        }
    }
    while (p < end && is_space_byte(*p)) {
        ++p;
    }
    return p;
}

// The first byte from `p` on, before `end`, that is a forbidden character, in one of the
// classes in `stops` or the byte `also` (when not 0); `end` when there is none. With
// `seen`, the bytes read (some after the stop too) are OR-ed into it.
template <unsigned char stops, char also = '\0'>
[[gnu::always_inline]] inline const char* find_stop(const char* p, const char* end,
                                                    Reader::Seen* seen = nullptr) {
    constexpr unsigned char ends = forbidden_class | stops;
    Bytes read{};
    const auto note_read = [&] {
        if (seen != nullptr) {
            seen->bytes |= read;
        }
    };
    for (; end - p >= 16; p += 16) {
        const Bytes v = blocks::load(p);
        if (seen != nullptr) {
            read |= v;
        }
        Lanes found = candidates<stops, also>(v);
        std::size_t first = first_lane(found);
        if (first < 16 && (stops & name_end_class) == 0 &&
            ((stops & bracket_class) != 0 || is_space_byte(p[first]))) {
            // Tab, LF and CR are no stops here. They are among the control characters,
            // so taking them out is an exclusive or. (A first candidate that is none of
            // them is a stop as it is.)
            found ^= (v == '\t') | (v == '\n') | (v == '\r');
            first = first_lane(found);
        }
        if (first < 16) {
            note_read();
            return p + first;
        }
    }
    note_read();
    while (p < end && (class_of(*p) & ends) == 0 && (also == '\0' || *p != also)) {
        if (seen != nullptr) {
            seen->add(*p);
        }
        ++p;
    }
    return p;
}

// Whether the `size` bytes at `a` and at `b` are the same: for the short names of tags
// and attributes, without a call.
bool same_bytes(const char* a, const char* b, std::size_t size) {
    for (; size >= 8; a += 8, b += 8, size -= 8) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (x != y) {
            return false;
        }
    }
    for (; size > 0; ++a, ++b, --size) {
        if (*a != *b) {
            return false;
        }
    }
    return true;
}

// Checks the syntax of a reference, one byte at a time after its `&`: a name, `#` and
// decimal digits, or `#x` and hexadecimal digits, then `;`.
class ReferenceSyntax {
  public:
    enum class Step { More, Done, Bad };

    Step feed(int c) {
        last_ = c;
        switch (state_) {
            case State::Start:
                if (c == '#') {
                    state_ = State::Hash;
                    return Step::More;
                }
                return accept(is_name_start(c), State::Name);
            case State::Hash:
                if (c == 'x') {
                    state_ = State::HexStart;
                    return Step::More;
                }
                return accept(is_digit(c), State::Decimal);
            case State::HexStart:
                return accept(is_hex_digit(c), State::Hex);
            case State::Name:
                return c == ';' ? Step::Done : accept(is_name_char(c), State::Name);
            case State::Decimal:
                return c == ';' ? Step::Done : accept(is_digit(c), State::Decimal);
            case State::Hex:
                return c == ';' ? Step::Done : accept(is_hex_digit(c), State::Hex);
        }
        return Step::Bad;
    }

    // What is wrong with a reference that was refused.
    const char* fault() const {
        if (state_ == State::Start) {
            return last_ == ';' ? "empty reference" : "invalid reference";
        }
        return state_ == State::Name ? "invalid reference" : "invalid character reference";
    }

  private:
    enum class State { Start, Hash, HexStart, Name, Decimal, Hex };

    Step accept(bool ok, State next) {
        if (!ok) {
            return Step::Bad;
        }
        state_ = next;
        return Step::More;
    }

    State state_ = State::Start;
    int last_ = -1;
};

// `text` as a double-quoted literal, escaped so that it reads unambiguously.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : lossy_utf8(text)) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    static const char digits[] = "0123456789abcdef";
                    const auto u = static_cast<unsigned char>(c);
                    out += "\\u{";
                    if (u >= 16) {
                        out.push_back(digits[u >> 4]);
                    }
                    out.push_back(digits[u & 15]);
                    out += "}";
                } else {
                    out.push_back(c);
                }
        }
    }
    out += "\"";
    return out;
}

// Room for all that `source` says it has and a byte to see its end, or for most protocol
// files whole.
std::size_t initial_size(const Source& source) {
    const std::size_t hinted = source.size_hint();
    return hinted == 0 ? 64 * 1024 : hinted + 1;
}

}  // namespace

FdSource::~FdSource() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::ptrdiff_t FdSource::read(char* buffer, std::size_t size, std::string& error) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            const int code = errno;
            error = std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
            return -1;
        }
    }
}

std::size_t FdSource::size_hint() const {
    struct stat status;
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
        return 0;
    }
    return static_cast<std::size_t>(status.st_size);
}

std::ptrdiff_t MemorySource::read(char* buffer, std::size_t size, std::string&) {
    const std::size_t n = size < rest_.size() ? size : rest_.size();
    std::memcpy(buffer, rest_.data(), n);
    rest_.remove_prefix(n);
    return static_cast<std::ptrdiff_t>(n);
}

std::string debug(const Event& event) {
    switch (event.kind) {
        case EventKind::Start:
            return "Start(" + quoted(event.text) + ")";
        case EventKind::End:
            return "End(" + quoted(event.text) + ")";
        case EventKind::Text:
            return "Text(" + quoted(event.text) + ")";
        case EventKind::CData:
            return "CData(" + quoted(event.text) + ")";
        case EventKind::Comment:
            return "Comment";
        case EventKind::Decl:
            return "Decl";
        case EventKind::PI:
            return "PI";
        case EventKind::DocType:
            return "DocType";
        case EventKind::Ref:
            return "Ref(" + quoted(event.text) + ")";
        case EventKind::Eof:
            return "Eof";
        case EventKind::Error:
            return "Error(" + lossy_utf8(event.text) + ")";
    }
    return "Eof";
}

// Blocks from this size up are mapped, as malloc maps them by default.
constexpr std::size_t mapped_size = 128 * 1024;

Reader::Pages::Pages(std::size_t size) : size_(size) {
    if (size < mapped_size) {
        data_ = new char[size];  // not zeroed: only bytes that a read stored are read
        return;
    }
    void* const pages =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        throw std::bad_alloc();
    }
    data_ = static_cast<char*>(pages);
}

Reader::Pages::~Pages() {
    if (data_ == nullptr) {
        return;
    }
    if (size_ < mapped_size) {
        delete[] data_;
    } else {
        ::munmap(data_, size_);
    }
}

Reader::Pages& Reader::Pages::operator=(Pages&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
}

Reader::Reader(Source& source) : input_(initial_size(source)) {
    // Past the room first made (a file that grew, a pipe), reading goes on in pieces that
    // double. Such reading ends at a NUL too, past
    // which the reader never looks (it is a forbidden character), so that an endless
    // source of them such as /dev/zero ends.
    const std::size_t hinted = source.size_hint();
    std::size_t size = 0;
    for (;;) {
        if (size == input_.size()) {
            Pages larger(2 * size);
            std::memcpy(larger.data(), input_.data(), size);
            input_ = std::move(larger);
        }
        char* const piece = input_.data() + size;
        const std::ptrdiff_t n = source.read(piece, input_.size() - size, read_error_);
        if (n <= 0) {
            if (n < 0 && read_error_.empty()) {
                read_error_ = "read failed";
            }
            break;
        }
        size += static_cast<std::size_t>(n);
        if (size > hinted && std::memchr(piece, 0, static_cast<std::size_t>(n)) != nullptr) {
            break;
        }
    }
    data_ = input_.data();
    len_ = size;
}

template <unsigned char stops>
bool Reader::skip_until() {
    // Character data is seen, to tell whether it is ASCII.
    Seen* const seen = (stops & bracket_class) != 0 ? &text_seen_ : nullptr;
    pos_ = static_cast<std::size_t>(find_stop<stops>(data_ + pos_, data_ + len_, seen) - data_);
    // At a stop, or at a forbidden character, which peek() records.
    return pos_ < len_ && (!is_forbidden(data_[pos_]) || peek() >= 0);
}

int Reader::peek_slow() {
    if (pos_ < len_) {
        // A forbidden character: the input stops here, as if it ended; the character is
        // never consumed, so every later look stops at it again.
        forbidden_ = static_cast<unsigned char>(data_[pos_]);
    }
    return -1;
}

EventKind Reader::stop_at(const char* p, const char* message) {
    pos_ = static_cast<std::size_t>(p - data_);
    peek();  // records a forbidden character there
    return fail_at_end(message);
}

bool Reader::skip_bom() {
    static const char bom[] = "\xEF\xBB\xBF";
    for (int i = 0; i < 3; ++i) {
        if (!take_if(bom[i])) {
            // Not a byte-order mark: what was taken of it is ordinary text, and stays in
            // the event's bytes; the character data is not all ASCII.
            if (i > 0) {
                text_seen_.add('\x80');
            }
            return i > 0;
        }
    }
    span_start_ = offset();
    return false;
}

EventKind Reader::fail(std::string message) {
    return fail(std::move(message), offset());
}

EventKind Reader::fail(std::string message, std::size_t at) {
    failed_ = true;
    error_ = std::move(message);
    error_offset_ = at;
    return EventKind::Error;
}

Event Reader::error_event() const {
    Event event;
    event.kind = EventKind::Error;
    event.offset = error_offset_;
    event.text = error_;
    return event;
}

std::string Reader::stop_reason() const {
    if (forbidden_ >= 0) {
        static const char digits[] = "0123456789ABCDEF";
        std::string reason = "forbidden character U+00";
        reason.push_back(digits[forbidden_ >> 4]);
        reason.push_back(digits[forbidden_ & 15]);
        return reason;
    }
    return read_error_.empty() ? std::string() : "read failed: " + read_error_;
}

EventKind Reader::fail_at_end(const char* message) {
    std::string reason = stop_reason();
    return fail(reason.empty() ? std::string(message) : std::move(reason));
}

bool Reader::character_data(Event& event, bool& at_stop) {
    // Character data up to the next markup or reference; it may not contain `]]>`.
    while ((at_stop = skip_until<less_class | amp_class | bracket_class>()) && data_[pos_] == ']') {
        std::size_t brackets = 0;
        while (take_if(']')) {
            ++brackets;
        }
        if (brackets >= 2 && peek() == '>') {
            fail("`]]>` in character data", offset() - 2);
            event = error_event();
            return false;
        }
    }
    // A run cut short by a forbidden character or a read failure is not delivered.
    if (stopped()) {
        fail(stop_reason());
        event = error_event();
        return false;
    }
    // The run is trimmed in one piece; when it is all white space, the markup after it
    // has it as its space before.
    const std::size_t end = offset();
    std::size_t first = span_start_;
    while (first < end && is_space_byte(data_[first])) {
        ++first;
    }
    if (first == end) {
        return true;
    }
    std::size_t last = end;
    while (is_space_byte(data_[last - 1])) {
        --last;
    }
    event.kind = EventKind::Text;
    event.ascii = text_seen_.ascii();
    event.offset = first;
    event.text = view(first, last);
    event.space_before = view(span_start_, first);
    // The trailing whitespace goes with what follows.
    carry_ = last;
    return false;
}

Event Reader::next() {
    // One event object, returned on every path, so that it is built in the caller's
    // place rather than copied there.
    Event event;
    if (failed_) {
        event = error_event();
        return event;
    }
    if (pending_end_) {
        pending_end_ = false;
        event.kind = EventKind::End;
        event.offset = offset() - 2;  // at the `/>` of the empty-element tag
        event.text = end_name_;
        return event;
    }
    span_start_ = carry_;
    text_seen_ = Seen{};
    // Bytes of a byte-order mark that breaks off are text, which the run below then holds.
    bool text_taken = false;
    if (!started_) {
        started_ = true;
        text_taken = skip_bom();
    }

    // The common run between two tags, white space up to a `<`, needs no
    // scan and no trimming. Any other run goes on from where that white space ends.
    bool at_stop = false;
    if (!text_taken) [[likely]] {
        pos_ = static_cast<std::size_t>(skip_white(data_ + pos_, data_ + len_) - data_);
        // At a stop, the byte there is one of them, and needs no peek().
        at_stop = pos_ < len_ && data_[pos_] == '<';
    }
    if (!at_stop && !character_data(event, at_stop)) {
        return event;
    }
    const std::size_t start = offset();
    if (!at_stop) {
        event.kind = EventKind::Eof;
    } else if (data_[pos_] == '&') {
        advance();
        event.kind = reference();
    } else {
        advance();
        event.kind = markup();
    }
    if (event.kind == EventKind::Error) {
        event = error_event();
        return event;
    }
    carry_ = offset();
    event.offset = start;
    event.space_before = view(span_start_, start);
    switch (event.kind) {
        case EventKind::Start:
            finish_start_tag(event);
            break;
        case EventKind::End:
        case EventKind::CData:
        case EventKind::Ref:
            event.text = view(text_begin_, text_end_);
            break;
        default:
            break;
    }
    return event;
}

EventKind Reader::reference() {
    text_begin_ = offset();
    ReferenceSyntax syntax;
    for (;;) {
        const int c = take();
        if (c < 0) {
            return fail_at_end("unclosed reference");
        }
        switch (syntax.feed(c)) {
            case ReferenceSyntax::Step::More:
                break;
            case ReferenceSyntax::Step::Done:
                text_end_ = offset() - 1;
                return EventKind::Ref;
            case ReferenceSyntax::Step::Bad:
                return fail(syntax.fault(), offset() - 1);
        }
    }
}

[[gnu::always_inline]] inline EventKind Reader::markup() {
    const int c = peek();
    if (c < 0) {
        return fail_at_end("unclosed tag");
    }
    switch (c) {
        case '?':
            advance();
            return processing_instruction();
        case '!':
            advance();
            return bang();
        case '/':
            advance();
            return end_tag();
        default:
            return start_tag();
    }
}

EventKind Reader::processing_instruction() {
    // Only the first few bytes are kept: enough to tell the XML declaration apart.
    char head[4];
    std::size_t kept = 0;
    bool question = false;
    for (;;) {
        if (kept == 4) {
            // Past the head, only whether a `?` stands before a `>` matters.
            question = pass_to_close('?', question ? 1 : 0) > 0;
        }
        const int c = take();
        if (c < 0) {
            return fail_at_end("unclosed processing instruction");
        }
        if (question && c == '>') {
            break;
        }
        question = c == '?';
        if (kept < 4) {
            head[kept++] = static_cast<char>(c);
        }
    }
    const bool declaration = kept >= 3 && std::string_view(head, 3) == "xml" &&
                             (kept == 3 || is_space(head[3]) || head[3] == '?');
    return declaration ? EventKind::Decl : EventKind::PI;
}

EventKind Reader::bang() {
    if (take_if('-')) {
        if (!take_if('-')) {
            return fail("invalid comment");
        }
        return comment();
    }
    if (take_if('[')) {
        for (const char* p = "CDATA["; *p != '\0'; ++p) {
            if (!take_if(*p)) {
                return peek() < 0 ? fail_at_end("unclosed CDATA section")
                                  : fail("invalid CDATA section");
            }
        }
        return cdata();
    }
    for (const char* p = "DOCTYPE"; *p != '\0'; ++p) {
        if (!take_if(*p)) {
            return peek() < 0 ? fail_at_end("unclosed declaration") : fail("invalid declaration");
        }
    }
    return doctype();
}

int Reader::pass_to_close(char mark, int count) {
    const char* const from = data_ + pos_;
    const char* const to = find_stop<0, '>'>(from, data_ + len_);
    const std::size_t passed = static_cast<std::size_t>(to - from);
    pos_ += passed;
    if (passed >= 2) {
        return to[-1] != mark ? 0 : to[-2] != mark ? 1 : 2;
    }
    if (passed == 1) {
        return to[-1] != mark ? 0 : count < 2 ? count + 1 : 2;
    }
    return count;
}

EventKind Reader::comment() {
    int dashes = 0;
    for (;;) {
        dashes = pass_to_close('-', dashes);
        const int c = take();
        if (c < 0) {
            return fail_at_end("unclosed comment");
        }
        if (c == '>' && dashes >= 2) {
            return EventKind::Comment;
        }
        // Only the last two matter; counting on could overflow on a long run of dashes.
        dashes = c == '-' ? (dashes < 2 ? dashes + 1 : 2) : 0;
    }
}

EventKind Reader::cdata() {
    text_begin_ = offset();
    int brackets = 0;  // how many `]` end the content so far, up to two
    for (;;) {
        brackets = pass_to_close(']', brackets);
        const int c = take();
        if (c < 0) {
            return fail_at_end("unclosed CDATA section");
        }
        if (c == '>' && brackets == 2) {
            text_end_ = offset() - 3;
            return EventKind::CData;
        }
        brackets = c == ']' ? (brackets < 2 ? brackets + 1 : 2) : 0;
    }
}

EventKind Reader::doctype() {
    // The internal subset may hold `>` inside brackets and quoted literals. The depth
    // is as wide as a byte count, so no input can make it overflow.
    std::size_t depth = 0;
    int quote = 0;
    for (;;) {
        const int c = take();
        if (c < 0) {
            return fail_at_end("unclosed document type");
        }
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']' && depth > 0) {
            --depth;
        } else if (c == '>' && depth == 0) {
            return EventKind::DocType;
        }
    }
}

[[gnu::always_inline]] inline EventKind Reader::end_tag() {
    const std::size_t start = offset() - 2;  // at `</`
    const char* const name = data_ + pos_;
    const char* const end = data_ + len_;
    // The common end tag: the innermost open element's name and `>`. That name holds no
    // byte that ends a name (it was read as one), so reading the name would stop at this
    // `>` and find the two equal.
    if (!open_.empty()) {
        const std::size_t length = open_.back().length;
        if (length < len_ - pos_ && name[length] == '>' &&
            same_bytes(name, open_names_.data() + (open_names_.size() - length), length)) {
            text_begin_ = offset();
            text_end_ = text_begin_ + length;
            pos_ += length + 1;
            open_names_.resize(open_names_.size() - length);
            open_.pop_back();
            return EventKind::End;
        }
    }
    // A name is everything up to white space, `=`, `/`, `>` or the end of the input.
    const char* const name_end = find_stop<name_end_class>(name, end);
    const char* const close = skip_white(name_end, end);
    if (close == end || is_forbidden(*close)) {
        return stop_at(close, "unclosed tag");
    }
    if (name_end == name || *close != '>') {
        return fail("invalid end tag", at(close));
    }
    text_begin_ = offset();
    text_end_ = at(name_end);
    pos_ = at(close) + 1;
    const std::string_view closed = view(text_begin_, text_end_);
    if (open_.empty()) {
        return fail("end tag `" + std::string(closed) + "` without an open element", start);
    }
    const std::size_t length = open_.back().length;
    const std::string_view open = std::string_view(open_names_).substr(open_names_.size() - length);
    if (open != closed) {
        // Located at the end tag, as XML tools do; the message names the element it
        // fails to close.
        return fail(
            "end tag `" + std::string(closed) + "` does not match `" + std::string(open) + "`",
            start);
    }
    open_names_.resize(open_names_.size() - length);
    open_.pop_back();
    return EventKind::End;
}

const char* Reader::attribute_value(const char* p, Attribute& attribute, char quote) {
    const char* const end = data_ + len_;
    const char* const value = p;
    for (;;) {
        p = quote == '"' ? find_stop<double_quote_class | less_class | amp_class>(p, end)
                         : find_stop<single_quote_class | less_class | amp_class>(p, end);
        if (p == end || is_forbidden(*p)) {
            return p;
        }
        const char c = *p++;
        if (c == quote) {
            attribute.value = std::string_view(value, static_cast<std::size_t>(p - 1 - value));
            return p;
        }
        if (c == '<') {
            if (attribute.error == nullptr) {
                attribute.error = "`<` in attribute value";
            }
            continue;
        }
        // A reference, kept as written; a byte that cannot continue it is left for the
        // rest of the value.
        ReferenceSyntax syntax;
        for (;; ++p) {
            if (p == end || is_forbidden(*p)) {
                return p;
            }
            const ReferenceSyntax::Step step = syntax.feed(static_cast<unsigned char>(*p));
            if (step == ReferenceSyntax::Step::Bad) {
                if (attribute.error == nullptr) {
                    attribute.error = syntax.fault();
                }
                break;
            }
            if (step == ReferenceSyntax::Step::Done) {
                ++p;
                break;
            }
        }
    }
}

[[gnu::always_inline]] inline EventKind Reader::start_tag() {
    const char* const end = data_ + len_;
    // Mostly one byte of white space stands between the parts of a tag, or none.
    const auto skip = [&](const char* q) {
        while (q < end && is_space_byte(*q)) {
            ++q;
        }
        return q;
    };
    const auto stopped_at = [&](const char* q) { return q == end || is_forbidden(*q); };
    const char* p = data_ + pos_;
    const char* name_end = find_stop<name_end_class>(p, end);
    if (name_end == p) {
        return stopped_at(p) ? stop_at(p, "unclosed tag") : fail("invalid tag name", at(p));
    }
    text_begin_ = at(p);
    text_end_ = at(name_end);
    attributes_.clear();
    p = name_end;
    for (;;) {
        p = skip(p);
        if (p == end) {
            return stop_at(p, "unclosed tag");
        }
        if (*p == '>') {
            ++p;
            break;
        }
        if (*p == '/') {
            ++p;
            if (stopped_at(p)) {
                return stop_at(p, "unclosed tag");
            }
            if (*p != '>') {
                return fail("invalid empty-element tag", at(p));
            }
            ++p;
            pending_end_ = true;
            break;
        }
        if (is_forbidden(*p)) {
            return stop_at(p, "unclosed tag");
        }
        // An attribute: a name, `=` and a quoted value. Without a name, `=` stands here,
        // since white space, `>`, `/` and the input's stops are passed or taken above.
        Attribute& attribute = attributes_.emplace_back();
        attribute.offset = at(p);
        const char* const name = p;
        name_end = find_stop<name_end_class>(p, end);
        attribute.name = std::string_view(name, static_cast<std::size_t>(name_end - name));
        p = name_end;
        if (name_end == name) {
            ++p;
            attribute.error = "missing attribute name";
            continue;
        }
        // Mostly `=` and the quote follow at once, without white space to pass over.
        if (p != end && *p != '=') {
            p = skip(p);
        }
        if (p == end || *p != '=') {
            attribute.value = std::string_view(name_end, 0);
            attribute.error = "missing attribute value";
            continue;
        }
        p = skip(p + 1);
        if (p != end && (*p == '"' || *p == '\'')) {
            // Mostly the value holds no reference and no `<`.
            const char quote = *p++;
            const char* const value = p;
            p = quote == '"' ? find_stop<double_quote_class | less_class | amp_class>(p, end)
                             : find_stop<single_quote_class | less_class | amp_class>(p, end);
            if (p != end && *p == quote) {
                attribute.value = std::string_view(value, static_cast<std::size_t>(p - value));
                ++p;
            } else {
                p = attribute_value(value, attribute, quote);
            }
            if (p == end) {
                return stop_at(p, "unclosed tag");
            }
            if (!is_space_byte(*p) && *p != '>' && *p != '/') {
                return is_forbidden(*p) ? stop_at(p, "unclosed tag")
                                        : fail("missing white space between attributes", at(p));
            }
        } else {
            attribute.value = std::string_view(name_end, 0);
            attribute.error = "unquoted attribute value";
            while (!stopped_at(p) && !is_space_byte(*p) && *p != '>' && *p != '/') {
                ++p;
            }
        }
    }
    pos_ = at(p);
    return EventKind::Start;
}

[[gnu::always_inline]] inline void Reader::finish_start_tag(Event& event) {
    event.text = view(text_begin_, text_end_);
    // A malformed attribute keeps its own error, but its name still counts as seen. A few
    // names are compared one by one; past that, all of the tag's names are kept in the
    // set, so that a tag of very many attributes costs no more than their number.
    const std::size_t count = attributes_.size();
    for (std::size_t i = 0; i < count; ++i) {
        Attribute& attribute = attributes_[i];
        bool seen = false;
        if (i < few_attributes) {
            for (std::size_t j = 0; j < i && !seen; ++j) {
                const std::string_view other = attributes_[j].name;
                seen = other.size() == attribute.name.size() &&
                       same_bytes(other.data(), attribute.name.data(), other.size());
            }
        } else {
            if (i == few_attributes) {
                for (std::size_t j = 0; j < i; ++j) {
                    tag_names_.insert(attributes_[j].name);
                }
            }
            seen = !tag_names_.insert(attribute.name).second;
        }
        if (seen && !attribute.malformed()) {
            attribute.error = "repeated attribute";
        }
    }
    // Erased one by one: clear() would cost the whole bucket array, which keeps the size
    // of the largest tag so far, on every tag.
    if (count > few_attributes) {
        for (const Attribute& attribute : attributes_) {
            tag_names_.erase(attribute.name);
        }
    }
    event.attributes = attributes_;
    if (pending_end_) {
        // Closed at once, by the End event that the next call delivers.
        end_name_ = event.text;
        return;
    }
    open_names_.append(event.text);
    open_.push_back({event.text.size(), event.offset});
}

}  // namespace kestrow::xml
