// A pull reader for XML: one event per call, taken by pointer over the whole input, which
// it reads into memory first. Protocol files are small (the largest real one is 141 KB,
// and the generated text is several times its size), and with the input whole every text
// of an event is a view into it: one reader for each kind of item, nothing carried
// across refills, and no slower than streaming through a fixed buffer was. It does what
// reading Wayland protocol files needs and no more: no namespaces, no entity expansion,
// no validation beyond the structure of the markup.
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
//   short by a failure of the source (which ends the input where its bytes end). Bytes
//   are otherwise not checked: invalid UTF-8 passes through for the caller to judge.
// - Any other well-formedness error, and any failure of the source, is an Error event;
//   once one is returned, every further call returns it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "blocks.hpp"

namespace kestrow::xml {

// Where the reader's bytes come from.
class Source {
  public:
    virtual ~Source() = default;
    // Copies up to `size` bytes into `buffer` and returns how many (0 at the end of the
    // input). On failure returns -1 with a description of the failure in `error`.
    virtual std::ptrdiff_t read(char* buffer, std::size_t size, std::string& error) = 0;
    // How many bytes there are to read, when that is known ahead (a regular file); 0
    // otherwise.
    virtual std::size_t size_hint() const { return 0; }
};

// An open file descriptor, owned: it is closed when the source is destroyed.
class FdSource final : public Source {
  public:
    explicit FdSource(int fd) : fd_(fd) {}
    ~FdSource() override;
    FdSource(const FdSource&) = delete;
    FdSource& operator=(const FdSource&) = delete;

    std::ptrdiff_t read(char* buffer, std::size_t size, std::string& error) override;
    std::size_t size_hint() const override;

  private:
    int fd_;
};

// Text in memory; it must outlive the source.
class MemorySource final : public Source {
  public:
    explicit MemorySource(std::string_view text) : rest_(text) {}
    std::ptrdiff_t read(char* buffer, std::size_t size, std::string& error) override;
    std::size_t size_hint() const override { return rest_.size(); }

  private:
    std::string_view rest_;
};

enum class EventKind { Start, End, Text, CData, Comment, Decl, PI, DocType, Ref, Eof, Error };

// The texts of an event are views into the reader's input: they stay valid as long as the
// reader.
struct Attribute {
    std::size_t offset = 0;  // of the first byte of the name in the input
    std::string_view name;
    std::string_view value;  // the raw text between the quotes
    // Null for a well-formed attribute; otherwise what is wrong with it.
    const char* error = nullptr;

    bool malformed() const { return error != nullptr; }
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
    std::string_view text;
    std::span<const Attribute> attributes;  // Start only
    // The whitespace that trimming removed from the character data just before this
    // event: the leading whitespace of a text run, or the trailing whitespace of the run
    // before a reference or a piece of markup, or a whole run of whitespace. It lets a
    // reader of mixed text and references put the text back together.
    std::string_view space_before;
    // Text only: whether every byte of `text` is ASCII, known from reading it (false
    // when that is not known).
    bool ascii = false;
};

// A short rendering of `event` for messages: `Start("foo")`, `Text("abc")`, `Ref("lt")`,
// `Comment`, `Eof`, `Error(unclosed tag)`. Invalid UTF-8 shows as U+FFFD.
std::string debug(const Event& event);

class Reader {
  public:
    // Reads all of `source`.
    explicit Reader(Source& source);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The next event.
    Event next();

    // Bytes that a scan passed over, OR-ed together (sixteen at a time, where the
    // compiler has vector types): all were ASCII when no high bit is set.
    struct Seen {
        blocks::Bytes bytes = {};

        void add(char c) { bytes[0] |= static_cast<unsigned char>(c); }
        bool ascii() const { return !blocks::any_high_bit(bytes); }
    };

  private:
    // The next byte, left unread; -1 at the end of the input and at a forbidden character.
    int peek() {
        if (pos_ < len_) {
            const unsigned char c = static_cast<unsigned char>(data_[pos_]);
            if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') {
                return c;
            }
        }
        return peek_slow();
    }
    // peek() at the end of the input or at a control character, which it records.
    int peek_slow();
    // The next byte, consumed; -1 at the end of the input.
    int take() {
        const int c = peek();
        if (c >= 0) {
            advance();
        }
        return c;
    }
    // Passes over bytes up to the next byte of one of the classes in `stops` (left
    // unread); false when the input ends or stops at a forbidden character first.
    template <unsigned char stops>
    bool skip_until();
    void advance() { ++pos_; }
    // Passes over a byte-order mark; true when the input starts with only part of one,
    // whose bytes taken stay as text.
    bool skip_bom();
    bool take_if(char c) {
        if (peek() == static_cast<unsigned char>(c)) {
            advance();
            return true;
        }
        return false;
    }

    // The offset in the input of the next byte, and of the byte at `p`.
    std::size_t offset() const { return pos_; }
    std::size_t at(const char* p) const { return static_cast<std::size_t>(p - data_); }
    // The input from offset `begin` to `end`.
    std::string_view view(std::size_t begin, std::size_t end) const {
        return {data_ + begin, end - begin};
    }

    // Records an error at the next byte, or at `at`, and returns EventKind::Error.
    EventKind fail(std::string message);
    EventKind fail(std::string message, std::size_t at);
    // The Error event of the recorded error.
    Event error_event() const;
    // Whether the input stopped early, at a forbidden character or a read failure.
    bool stopped() const { return forbidden_ >= 0 || (pos_ == len_ && !read_error_.empty()); }
    // Why the input stopped early (a forbidden character or a read failure); empty when
    // it ended or has not stopped.
    std::string stop_reason() const;
    // Fails with the stop reason, or with `message` when the input just ended.
    EventKind fail_at_end(const char* message);
    // fail_at_end() at `p`, at the end of the input or at a forbidden character.
    EventKind stop_at(const char* p, const char* message);
    // Reads the character data before the next item into `event` when it is more than
    // white space, or fails into it; true when there is none, or only white space, and
    // then `at_stop` tells whether an item follows (rather than the end of the input).
    bool character_data(Event& event, bool& at_stop);
    // The readers of each kind of item after its first byte; they leave the range of the
    // event's text in text_begin_ and text_end_.
    EventKind reference();
    EventKind markup();
    EventKind processing_instruction();
    EventKind bang();
    EventKind comment();
    EventKind cdata();
    // Passes over the bytes up to the next `>` or control character (left
    // unread); returns how many `mark` end the bytes read so far, up to two, given
    // `count` for those before.
    int pass_to_close(char mark, int count);
    EventKind doctype();
    EventKind end_tag();
    EventKind start_tag();
    // Reads a quoted value from `p`, after its opening `quote`, up to and including the
    // closing one into `attribute`, marking it malformed at a `<` or a broken reference;
    // returns where it stopped: after the closing quote, or at the end of the input or a
    // forbidden character.
    const char* attribute_value(const char* p, Attribute& attribute, char quote);
    // Makes the start tag just read the text of `event`, with its attributes; marks its
    // repeated attributes and opens its element.
    void finish_start_tag(Event& event);

    // The input's bytes: a large block in an anonymous mapping of its own, unmapped when
    // destroyed, and a small one from the heap. Malloc would map a large one too, but
    // freeing it raises malloc's threshold for mapping, and the generated text made after
    // reading would then stay in its heap (a fifth more memory at the peak); a small one
    // from the heap is reused by the next reading, where fresh pages would each cost a
    // fault (a sixth more time over the corpus).
    class Pages {
      public:
        explicit Pages(std::size_t size);
        ~Pages();
        Pages(Pages&& other) noexcept : data_(other.data_), size_(other.size_) {
            other.data_ = nullptr;
        }
        Pages& operator=(Pages&& other) noexcept;
        char* data() const { return data_; }
        std::size_t size() const { return size_; }

      private:
        char* data_;
        std::size_t size_;
    };

    Pages input_;
    const char* data_ = nullptr;
    std::size_t len_ = 0;
    std::size_t pos_ = 0;
    std::string read_error_;
    int forbidden_ = -1;  // the forbidden character that stopped the input, if any

    // Where the bytes of the event being read start: its space before.
    std::size_t span_start_ = 0;
    // Where the next event's bytes start: after the last event, or at the trailing
    // whitespace of a text run, which belongs to what follows it.
    std::size_t carry_ = 0;
    std::size_t text_begin_ = 0;
    std::size_t text_end_ = 0;
    Seen text_seen_;  // the bytes of character data of the event being read

    bool started_ = false;
    // The open elements: their names one after the other, and each name's length and
    // where its start tag is.
    struct OpenElement {
        std::size_t length;
        std::size_t offset;
    };
    std::string open_names_;
    std::vector<OpenElement> open_;
    // The name of the element that a pending End event closes: the text of the Start
    // event just delivered.
    std::string_view end_name_;
    std::vector<Attribute> attributes_;
    static constexpr std::size_t few_attributes = 8;
    // The attribute names of a start tag of more than few_attributes, while it is checked
    // for repeats; empty between tags. Kept across tags so that its buckets are
    // allocated once.
    std::unordered_set<std::string_view> tag_names_;
    bool pending_end_ = false;
    bool failed_ = false;
    std::string error_;
    std::size_t error_offset_ = 0;
};

}  // namespace kestrow::xml
