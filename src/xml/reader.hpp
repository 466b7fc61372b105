// A pull reader for XML: one event per call, read through a fixed buffer that is
// refilled from the source as it empties, so a file is never held whole and no byte is
// read twice. It does what reading Wayland protocol files needs and no more: no
// namespaces, no entity expansion, no validation beyond the structure of the markup.
//
// Behaviour:
// - A UTF-8 byte-order mark at the very start is skipped.
// - An empty-element tag gives a Start event immediately followed by its End event.
// - A text run is the character data between two pieces of markup or references, with
//   leading and trailing space, tab, CR and LF removed; a run that is empty after that
//   is not delivered. Text is not unescaped: every reference in character data is an
//   event of its own, named as written (`lt`, `#x41`). Character data may not contain
//   `]]>`.
// - A reference must be a name, `#` and decimal digits, or `#x` and hexadecimal digits,
//   closed by `;` (bytes from 0x80 up pass as name characters). The value a character
//   reference denotes is not checked, nor whether a named entity exists.
// - Attribute values are the exact text between the quotes, references unexpanded.
//   Attributes come in document order, separated by white space; a malformed one (a
//   repeated name, a missing or unquoted value, a `<` or a broken reference in the
//   value) is marked with its error and the rest of the tag is unaffected.
// - CDATA content is delivered verbatim; comments (`--` inside is accepted), the XML
//   declaration, processing instructions and the document type are events without
//   content.
// - End tags must match the innermost open element (whitespace before `>` is allowed).
// - A control character that XML does not allow in a document (any C0 control but tab,
//   LF and CR) is an Error event as soon as the reader reaches it, wherever it stands;
//   the character data before it in the same run is not delivered, nor is a run cut
//   short by a failure of the source. Bytes are otherwise not checked: invalid UTF-8
//   passes through for the caller to judge.
// - Any other well-formedness error, and any failure of the source, is an Error event;
//   once one is returned, every further call returns it again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kestrow::xml {

// Where the reader's bytes come from.
class Source {
  public:
    virtual ~Source() = default;
    // Copies up to `size` bytes into `buffer` and returns how many (0 at the end of the
    // input). On failure returns -1 with a description of the failure in `error`.
    virtual std::ptrdiff_t read(char* buffer, std::size_t size, std::string& error) = 0;
};

// An open file descriptor, owned: it is closed when the source is destroyed.
class FdSource final : public Source {
  public:
    explicit FdSource(int fd) : fd_(fd) {}
    ~FdSource() override;
    FdSource(const FdSource&) = delete;
    FdSource& operator=(const FdSource&) = delete;

    std::ptrdiff_t read(char* buffer, std::size_t size, std::string& error) override;

  private:
    int fd_;
};

// Text in memory; it must outlive the source.
class MemorySource final : public Source {
  public:
    explicit MemorySource(std::string_view text) : rest_(text) {}
    std::ptrdiff_t read(char* buffer, std::size_t size, std::string& error) override;

  private:
    std::string_view rest_;
};

enum class EventKind { Start, End, Text, CData, Comment, Decl, PI, DocType, Ref, Eof, Error };

struct Attribute {
    std::size_t offset = 0;  // of the first byte of the name in the input
    std::string name;
    std::string value;  // the raw text between the quotes
    // Empty for a well-formed attribute; otherwise what is wrong with it.
    std::string error;

    bool malformed() const { return !error.empty(); }
};

struct Event {
    EventKind kind = EventKind::Eof;
    // Where the event starts in the input, in bytes from its first byte (a byte-order
    // mark included): the `<` of markup, the `&` of a reference, the first character of
    // a trimmed text run, the end of the input for Eof; for Error, the first byte at
    // fault (the end of the input when it ended too early).
    std::size_t offset = 0;
    // Start and End: the element name; Text: the trimmed run; CData: the content; Ref:
    // the reference as written between `&` and `;`; Error: what went wrong.
    std::string text;
    std::vector<Attribute> attributes;  // Start only
    // The whitespace that trimming removed from the character data just before this
    // event: the leading whitespace of a text run, or the trailing whitespace of the run
    // before a reference or a piece of markup, or a whole run of whitespace. It lets a
    // reader of mixed text and references put the text back together.
    std::string space_before;
};

// A short rendering of `event` for messages: `Start("foo")`, `Text("abc")`, `Ref("lt")`,
// `Comment`, `Eof`, `Error(unclosed tag)`. Invalid UTF-8 shows as U+FFFD.
std::string debug(const Event& event);

class Reader {
  public:
    static constexpr std::size_t default_buffer_size = 8192;

    explicit Reader(Source& source, std::size_t buffer_size = default_buffer_size);

    Event next();

  private:
    // The next byte, left unread; -1 at the end of the input and at a forbidden character.
    int peek() {
        if (pos_ < len_) {
            const unsigned char c = static_cast<unsigned char>(buffer_[pos_]);
            if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') {
                return c;
            }
        }
        return peek_slow();
    }
    // peek() at the end of the buffer or at a control character.
    int peek_slow();
    // The next byte, consumed; -1 at the end of the input.
    int take();
    // Appends bytes to `out` up to the next byte of one of the classes in `stops` (left
    // unread); false when the input ends or stops at a forbidden character first.
    bool take_until(std::string& out, unsigned char stops);
    void advance() { ++pos_; }
    bool fill();
    void skip_bom();
    bool take_if(char c);

    // The offset in the input of the next byte.
    std::size_t offset() const { return consumed_ + pos_; }
    // An Error event at the next byte, or at `at`.
    Event fail(std::string message);
    Event fail(std::string message, std::size_t at);
    // Why the input stopped early (a forbidden character or a read failure); empty when
    // it ended or has not stopped.
    std::string stop_reason() const;
    // Fails with the stop reason, or with `message` when the input just ended.
    Event fail_at_end(const char* message);
    Event reference();
    Event markup();
    Event processing_instruction();
    Event bang();
    Event comment();
    Event cdata();
    Event doctype();
    Event end_tag();
    Event start_tag();
    bool read_name(std::string& name);
    // Reads a quoted value after its opening `quote`, up to and including the closing
    // one, marking `attribute` malformed at a `<` or a broken reference; false when the
    // input stops first.
    bool attribute_value(Attribute& attribute, char quote);
    void skip_space();

    Source& source_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::size_t consumed_ = 0;  // the bytes of the input before the buffer's first
    bool at_end_ = false;
    std::string read_error_;
    int forbidden_ = -1;  // the forbidden character that stopped the input, if any

    bool started_ = false;
    std::string text_prefix_;  // bytes of a partial byte-order mark, which start the text
    std::string pending_space_;
    std::vector<std::string> open_;
    std::vector<std::size_t> open_offsets_;  // where each open element's start tag is
    // Whether `name` is the name of one of `before`, the attributes of the start tag read
    // so far.
    bool seen_before(const std::vector<Attribute>& before, const std::string& name);
    static constexpr std::size_t few_attributes = 8;
    // The attribute names of the start tag being read, once it has more than
    // few_attributes; empty between tags. Kept across tags so that its buckets are
    // allocated once.
    std::unordered_set<std::string> tag_names_;
    bool pending_end_ = false;
    bool failed_ = false;
    std::string error_;
    std::size_t error_offset_ = 0;
};

}  // namespace kestrow::xml
