#include "xml/reader.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "xml/utf8.hpp"

namespace kestrow::xml {

namespace {

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Byte classes, one bit each: the control characters that a document may not contain
// (every C0 control but tab, LF and CR), and the bytes at which take_until() can stop.
// A C0 control is one byte, never part of a longer UTF-8 sequence, so a byte test finds
// it whatever the encoding of the bytes around it.
constexpr unsigned char forbidden_class = 1;
constexpr unsigned char less_class = 2;
constexpr unsigned char amp_class = 4;
constexpr unsigned char bracket_class = 32;  // `]`, which may start `]]>`
constexpr std::array<unsigned char, 256> byte_classes = [] {
    std::array<unsigned char, 256> classes{};
    for (unsigned char c = 0; c < 0x20; ++c) {
        if (c != '\t' && c != '\n' && c != '\r') {
            classes[c] = forbidden_class;
        }
    }
    classes['<'] = less_class;
    classes['&'] = amp_class;
    classes['"'] = 8;
    classes['\''] = 16;
    classes[']'] = bracket_class;
    return classes;
}();

unsigned char class_of(char c) {
    return byte_classes[static_cast<unsigned char>(c)];
}

bool is_forbidden(char c) {
    return (class_of(c) & forbidden_class) != 0;
}

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

bool is_hex_digit(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether `c` may stand in a name, and first in it. Bytes from 0x80 up are parts of
// characters beyond ASCII and are let through unjudged.
bool is_name_start(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool is_name_char(int c) {
    return is_name_start(c) || is_digit(c) || c == '-' || c == '.';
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

Event make(EventKind kind, std::string text = {}) {
    Event event;
    event.kind = kind;
    event.text = std::move(text);
    return event;
}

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

Reader::Reader(Source& source, std::size_t buffer_size)
    : source_(source), buffer_(buffer_size == 0 ? 1 : buffer_size) {}

bool Reader::fill() {
    if (at_end_) {
        return false;
    }
    const std::ptrdiff_t n = source_.read(buffer_.data(), buffer_.size(), read_error_);
    if (n <= 0) {
        at_end_ = true;
        if (n < 0 && read_error_.empty()) {
            read_error_ = "read failed";
        }
        return false;
    }
    consumed_ += len_;
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return true;
}

int Reader::take() {
    const int c = peek();
    if (c >= 0) {
        advance();
    }
    return c;
}

bool Reader::take_until(std::string& out, unsigned char stops) {
    const unsigned char ends = forbidden_class | stops;
    for (;;) {
        if (pos_ == len_ && !fill()) {
            return false;
        }
        // In locals: a store through the char buffer could otherwise alias the members.
        const char* data = buffer_.data();
        const std::size_t start = pos_;
        std::size_t pos = pos_;
        while (pos < len_ && (class_of(data[pos]) & ends) == 0) {
            ++pos;
        }
        pos_ = pos;
        out.append(data + start, pos - start);
        if (pos_ < len_) {
            // At a stop, or at a forbidden character, which peek() records.
            return peek() >= 0;
        }
    }
}

int Reader::peek_slow() {
    if (pos_ < len_ || fill()) {
        const char c = buffer_[pos_];
        if (is_forbidden(c)) {
            // The input stops here, as if it ended; the character is never consumed, so
            // every later look stops at it again.
            forbidden_ = static_cast<unsigned char>(c);
            return -1;
        }
        return static_cast<unsigned char>(c);
    }
    return -1;
}

bool Reader::take_if(char c) {
    if (peek() == static_cast<unsigned char>(c)) {
        advance();
        return true;
    }
    return false;
}

void Reader::skip_space() {
    while (is_space(peek())) {
        advance();
    }
}

void Reader::skip_bom() {
    static const char bom[] = "\xEF\xBB\xBF";
    for (int i = 0; i < 3; ++i) {
        if (!take_if(bom[i])) {
            // Not a byte-order mark: what was taken of it is ordinary text.
            text_prefix_.assign(bom, static_cast<std::size_t>(i));
            return;
        }
    }
}

Event Reader::fail(std::string message) {
    return fail(std::move(message), offset());
}

Event Reader::fail(std::string message, std::size_t at) {
    failed_ = true;
    error_ = std::move(message);
    error_offset_ = at;
    Event event = make(EventKind::Error, error_);
    event.offset = at;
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

Event Reader::fail_at_end(const char* message) {
    std::string reason = stop_reason();
    return fail(reason.empty() ? std::string(message) : std::move(reason));
}

Event Reader::next() {
    if (failed_) {
        Event event = make(EventKind::Error, error_);
        event.offset = error_offset_;
        return event;
    }
    if (pending_end_) {
        pending_end_ = false;
        Event event = make(EventKind::End, std::move(open_.back()));
        event.offset = offset() - 2;  // at the `/>` of the empty-element tag
        open_.pop_back();
        open_offsets_.pop_back();
        return event;
    }
    if (!started_) {
        started_ = true;
        skip_bom();
    }

    // Character data up to the next markup or reference; it may not contain `]]>`.
    const std::size_t data_start = offset() - text_prefix_.size();
    std::string data = std::move(text_prefix_);
    text_prefix_.clear();
    while (take_until(data, less_class | amp_class | bracket_class) && peek() == ']') {
        std::size_t brackets = 0;
        while (take_if(']')) {
            data.push_back(']');
            ++brackets;
        }
        if (brackets >= 2 && peek() == '>') {
            return fail("`]]>` in character data", offset() - 2);
        }
    }
    // A run cut short by a forbidden character or a read failure is not delivered.
    if (std::string reason = stop_reason(); !reason.empty()) {
        return fail(std::move(reason));
    }
    std::size_t first = 0;
    while (first < data.size() && is_space(data[first])) {
        ++first;
    }
    if (first < data.size()) {
        std::size_t last = data.size();
        while (is_space(data[last - 1])) {
            --last;
        }
        Event event = make(EventKind::Text, data.substr(first, last - first));
        event.offset = data_start + first;
        event.space_before = std::move(pending_space_);
        event.space_before.append(data, 0, first);
        pending_space_.assign(data, last);
        return event;
    }
    pending_space_ += data;

    Event event;
    const std::size_t start = offset();
    const int c = peek();
    if (c < 0) {
        event = make(EventKind::Eof);
    } else if (c == '&') {
        advance();
        event = reference();
    } else {
        advance();
        event = markup();
    }
    if (event.kind != EventKind::Error) {
        event.offset = start;
        event.space_before = std::move(pending_space_);
    }
    pending_space_.clear();
    return event;
}

Event Reader::reference() {
    std::string name;
    ReferenceSyntax syntax;
    for (;;) {
        const int c = take();
        if (c < 0) {
            return fail_at_end("unclosed reference");
        }
        switch (syntax.feed(c)) {
            case ReferenceSyntax::Step::More:
                name.push_back(static_cast<char>(c));
                break;
            case ReferenceSyntax::Step::Done:
                return make(EventKind::Ref, std::move(name));
            case ReferenceSyntax::Step::Bad:
                return fail(syntax.fault(), offset() - 1);
        }
    }
}

Event Reader::markup() {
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

Event Reader::processing_instruction() {
    // Only the first few bytes are kept: enough to tell the XML declaration apart.
    std::string head;
    bool question = false;
    for (;;) {
        const int c = take();
        if (c < 0) {
            return fail_at_end("unclosed processing instruction");
        }
        if (question && c == '>') {
            break;
        }
        question = c == '?';
        if (head.size() < 4) {
            head.push_back(static_cast<char>(c));
        }
    }
    const bool declaration = head.size() >= 3 && head.compare(0, 3, "xml") == 0 &&
                             (head.size() == 3 || is_space(head[3]) || head[3] == '?');
    return make(declaration ? EventKind::Decl : EventKind::PI);
}

Event Reader::bang() {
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

Event Reader::comment() {
    int dashes = 0;
    for (;;) {
        const int c = take();
        if (c < 0) {
            return fail_at_end("unclosed comment");
        }
        if (c == '>' && dashes >= 2) {
            return make(EventKind::Comment);
        }
        // Only the last two matter; counting on could overflow on a long run of dashes.
        dashes = c == '-' ? (dashes < 2 ? dashes + 1 : 2) : 0;
    }
}

Event Reader::cdata() {
    std::string content;
    for (;;) {
        const int c = take();
        if (c < 0) {
            return fail_at_end("unclosed CDATA section");
        }
        content.push_back(static_cast<char>(c));
        const std::size_t n = content.size();
        if (c == '>' && n >= 3 && content[n - 2] == ']' && content[n - 3] == ']') {
            content.resize(n - 3);
            return make(EventKind::CData, std::move(content));
        }
    }
}

Event Reader::doctype() {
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
            return make(EventKind::DocType);
        }
    }
}

// Reads a tag or attribute name: everything up to whitespace, `=`, `/`, `>` or the end
// of the input. False when it is empty.
bool Reader::read_name(std::string& name) {
    for (;;) {
        // The bytes of the name that the buffer holds, taken in one piece.
        const char* data = buffer_.data();
        const std::size_t start = pos_;
        std::size_t pos = pos_;
        while (pos < len_) {
            const char c = data[pos];
            if (is_space(c) || c == '=' || c == '/' || c == '>' || is_forbidden(c)) {
                break;
            }
            ++pos;
        }
        pos_ = pos;
        name.append(data + start, pos - start);
        const int c = peek();
        if (c < 0 || is_space(c) || c == '=' || c == '/' || c == '>') {
            return !name.empty();
        }
    }
}

Event Reader::end_tag() {
    const std::size_t start = offset() - 2;  // at `</`
    std::string name;
    const bool named = read_name(name);
    skip_space();
    const int c = peek();
    if (c < 0) {
        return fail_at_end("unclosed tag");
    }
    if (!named || c != '>') {
        return fail("invalid end tag");
    }
    advance();
    if (open_.empty()) {
        return fail("end tag `" + name + "` without an open element", start);
    }
    if (open_.back() != name) {
        // At fault is the element left unclosed.
        return fail("end tag `" + name + "` does not match `" + open_.back() + "`",
                    open_offsets_.back());
    }
    open_.pop_back();
    open_offsets_.pop_back();
    return make(EventKind::End, std::move(name));
}

bool Reader::attribute_value(Attribute& attribute, char quote) {
    const unsigned char stops = class_of(quote) | less_class | amp_class;
    for (;;) {
        if (!take_until(attribute.value, stops)) {
            return false;
        }
        const char c = static_cast<char>(peek());
        advance();
        if (c == quote) {
            return true;
        }
        attribute.value.push_back(c);
        if (c == '<') {
            if (!attribute.malformed()) {
                attribute.error = "`<` in attribute value";
            }
            continue;
        }
        // A reference, kept as written; a byte that cannot continue it is left for the
        // rest of the value.
        ReferenceSyntax syntax;
        for (;;) {
            const int r = peek();
            if (r < 0) {
                return false;
            }
            const ReferenceSyntax::Step step = syntax.feed(r);
            if (step == ReferenceSyntax::Step::Bad) {
                if (!attribute.malformed()) {
                    attribute.error = syntax.fault();
                }
                break;
            }
            attribute.value.push_back(static_cast<char>(r));
            advance();
            if (step == ReferenceSyntax::Step::Done) {
                break;
            }
        }
    }
}

bool Reader::seen_before(const std::vector<Attribute>& before, const std::string& name) {
    // A few names are compared one by one; past that, all of the tag's names are kept in
    // the set, so that a tag of very many attributes costs no more than their number.
    if (before.size() < few_attributes) {
        for (const Attribute& attribute : before) {
            if (attribute.name == name) {
                return true;
            }
        }
        return false;
    }
    if (before.size() == few_attributes) {
        for (const Attribute& attribute : before) {
            tag_names_.insert(attribute.name);
        }
    }
    return !tag_names_.insert(name).second;
}

Event Reader::start_tag() {
    const std::size_t start = offset() - 1;  // at `<`
    Event event = make(EventKind::Start);
    if (!read_name(event.text)) {
        return peek() < 0 ? fail_at_end("unclosed tag") : fail("invalid tag name");
    }
    for (;;) {
        skip_space();
        const int c = peek();
        if (c < 0) {
            return fail_at_end("unclosed tag");
        }
        if (c == '>') {
            advance();
            break;
        }
        if (c == '/') {
            advance();
            const int d = peek();
            if (d < 0) {
                return fail_at_end("unclosed tag");
            }
            if (d != '>') {
                return fail("invalid empty-element tag");
            }
            advance();
            pending_end_ = true;
            break;
        }
        Attribute attribute;
        attribute.offset = offset();
        if (!read_name(attribute.name)) {
            // Only `=` can stop a name before it starts here.
            advance();
            attribute.error = "missing attribute name";
        }
        skip_space();
        if (!attribute.malformed() && !take_if('=')) {
            attribute.error = "missing attribute value";
        }
        if (!attribute.malformed()) {
            skip_space();
            const int quote = peek();
            if (quote == '"' || quote == '\'') {
                advance();
                if (!attribute_value(attribute, static_cast<char>(quote))) {
                    return fail_at_end("unclosed tag");
                }
                const int after = peek();
                if (after < 0) {
                    return fail_at_end("unclosed tag");
                }
                if (!is_space(after) && after != '>' && after != '/') {
                    return fail("missing white space between attributes");
                }
            } else {
                attribute.error = "unquoted attribute value";
                for (int v = peek(); v >= 0 && !is_space(v) && v != '>' && v != '/'; v = peek()) {
                    advance();
                }
            }
        }
        // A malformed attribute keeps its own error, but its name still counts as seen.
        if (seen_before(event.attributes, attribute.name) && !attribute.malformed()) {
            attribute.error = "repeated attribute";
        }
        event.attributes.push_back(std::move(attribute));
    }
    // Erased one by one: clear() would cost the whole bucket array, which keeps the size
    // of the largest tag so far, on every tag.
    if (event.attributes.size() > few_attributes) {
        for (const Attribute& attribute : event.attributes) {
            tag_names_.erase(attribute.name);
        }
    }
    open_.push_back(event.text);
    open_offsets_.push_back(start);
    return event;
}

}  // namespace kestrow::xml
