// Renders token streams, lets rustc lex the text (the fixture crate under
// tests/fixtures/token-roundtrip) and compares what it read, token by token, with the
// stream's own tokens: kind, text, spacing and delimiters. The cases are built streams
// and the three macros' output for every file of the installed protocol corpus.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "lib.hpp"
#include "parse.hpp"
#include "tokens/layout.hpp"
#include "tokens/template.hpp"
#include "tokens/token_stream.hpp"

// The test checks rendered tokens against rustc's own lexer. cases() collects named streams,
// describe writes down the tokens each should yield, and both renderings go with that description
// into a dump file, followed by literals whose values are to be compared. run then builds the
// fixture crate with cargo, and its exit status is the verdict. The dump's path travels in an
// environment variable, so it has to be set before the child is started with this environment.
extern char** environ;

namespace {

using namespace kestrow::tokens;
namespace fs = std::filesystem;

// The same description of a token list as the fixture macro writes for what rustc lexed.
void describe(const std::vector<Token>& tokens, int depth, std::string& out) {
    // Tokens are written one per line in stream order, so `(x)` becomes "group ()", an indented
    // "ident x" and "end".
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        std::string indent(2 * depth, ' ');
        switch (t.kind) {
            case Token::Kind::Ident:
                out += indent + "ident " + t.text + "\n";
                break;
            case Token::Kind::Punct: {
                // Nothing follows the stream's last token, so the lexer gives it Alone.
                bool joint = t.spacing == Spacing::Joint && i + 1 < tokens.size();
                // The size is that of the current list, so the last token inside a group is
                // written as alone too.
                out += indent + "punct " + t.text + (joint ? " joint\n" : " alone\n");
                break;
            }
            case Token::Kind::Literal:
                out += indent + "literal " + t.text + "\n";
                break;
            case Token::Kind::Group: {
                // Indexed by the delimiter's numeric value, so the order here must stay that of
                // the Delimiter enum.
                static const char* const kNames[] = {"()", "{}", "[]", "none"};
                out += indent + "group " + kNames[static_cast<int>(t.delimiter)] + "\n";
                describe(t.inner, depth + 1, out);
                // The closing line marks where the group stops, even when it is empty.
                out += indent + "end\n";
                break;
            }
        }
    }
}

// The name goes into the dump to identify the case.
struct Case {
    std::string name;
    TokenStream stream;
};

// The installed protocol corpus: wayland.xml (or KESTROW_WAYLAND_XML) and every file under
// /usr/share/wayland-protocols and /usr/share/plasma-wayland-protocols but
// plasma-window-management.xml, which fails on purpose; sorted.
std::vector<std::string> corpus_files() {
    const char* wayland = std::getenv("KESTROW_WAYLAND_XML");
    // An empty variable counts as unset and falls back to the installed path.
    std::vector<std::string> files = {
        wayland != nullptr && *wayland != '\0' ? wayland : "/usr/share/wayland/wayland.xml"};
    for (const char* dir :
         {"/usr/share/wayland-protocols", "/usr/share/plasma-wayland-protocols"}) {
        std::error_code error;
        // With the error code, a directory that can't be opened gives an empty range instead of an
        // exception.
        for (const auto& entry : fs::recursive_directory_iterator(dir, error)) {
            if (entry.path().extension() == ".xml" &&
                entry.path().filename() != "plasma-window-management.xml") {
                files.push_back(entry.path().string());
            }
        }
    }
    // Directory order is unspecified, so sorting keeps the case order stable. The first element is
    // left out of it, so the core protocol stays in front.
    std::sort(files.begin() + 1, files.end());
    return files;
}

// Each value becomes a single byte, which is valid UTF-8 only below 0x80; the callers pass exactly
// that limit. The result includes NUL.
std::string all_chars_below(char32_t limit) {
    std::string s;
    for (char32_t c = 0; c < limit; ++c) {
        s += static_cast<char>(c);
    }
    return s;
}

// Hand-built streams come first, one case for each area where text and tokens can diverge, then
// the generated code for real protocol files.
std::vector<Case> cases() {
    std::vector<Case> out;
    auto add = [&](std::string name, TokenStream s) {
        out.push_back({std::move(name), std::move(s)});
    };

    add("string escapes",
        concat({string_lit(all_chars_below(0x80)),
                string_lit("\xc2\x80\xc2\x85\xc2\x9f\xc2\xa0 \xc3\xa9 \xe2\x80\xa8 \xe2\x80\xae "
                           "\xe2\x81\xa6 \xef\xbb\xbf \xf0\x9f\xa6\x80 \xf4\x8f\xbf\xbf"),
                string_lit(""), string_lit("\\\"\\\\\"")}));
    std::string bytes;
    // The counter is an int because a char couldn't reach 256 and the loop wouldn't end.
    for (int b = 0; b < 256; ++b) {
        bytes += static_cast<char>(b);
    }
    // The explicit length 11 keeps the NUL after the ten characters of the name.
    add("byte strings", concat({byte_string_lit(bytes), byte_string_lit(""),
                                byte_string_lit(std::string("wl_display\0", 11))}));
    // A raw string ends at a quote followed by as many `#` as it opened with. Contents with `"#`
    // therefore need two, and `x"##y"#` needs three.
    add("raw strings",
        concat({raw_string_lit("plain"), raw_string_lit("a \"quote\""), raw_string_lit("\"#"),
                raw_string_lit("x\"##y\"#"), raw_string_lit("line one\n\tline two\\n"),
                raw_string_lit("carriage\r\nreturn"), raw_string_lit("")}));
    {
        TokenStream s;
        // Operators stand back to back, so the text has to show where one ends: `>>` directly
        // followed by `::` would read as one joined run.
        s.puncts(">>").puncts("::").puncts("=>").puncts("..").puncts("->").puncts("==");
        s.puncts("&&").puncts(">>=").puncts("..=").puncts("<<").puncts("::");
        s.ident("a").puncts("::").ident("b").punct(';');
        s.punct('&').lifetime("static").ident("str").punct(',');
        s.punct('&', Spacing::Joint).lifetime("a").ident("mut").ident("T");
        s.punct('/', Spacing::Joint).punct('/', Spacing::Joint).punct('*').punct('/');
        s.punct('#', Spacing::Joint).group(Delimiter::Bracket, ident("x"));
        s.punct('<').lifetime("a").punct('>').punct('-', Spacing::Joint).int_unsuffixed(1);
        s.punct('!').punct('~').punct('@').punct('$').punct('?').punct('%').punct('^');
        // The stream ends with a joint `+`, which reaches the rule in describe that a last token
        // is alone.
        s.punct('|', Spacing::Joint).punct('|').punct('+', Spacing::Joint);
        add("punctuation", std::move(s));
    }
    {
        TokenStream s;
        // The second number is the largest 64-bit unsigned value.
        s.int_unsuffixed(0).int_unsuffixed(18446744073709551615u).int_suffixed(0u, "u16");
        s.int_suffixed(std::uint64_t{4294967295u}, "u32").int_suffixed(7, "i32");
        // Rust lexes a minus sign as punctuation of its own, apart from the digits. INT64_MIN is
        // the edge case, since its magnitude doesn't fit in a signed 64-bit integer.
        s.int_suffixed(-7, "i32").int_suffixed(INT64_MIN, "i64").int_suffixed(1u, "usize");
        s.group(Delimiter::Parenthesis, literal_source("256."));
        s.literal_source("256.").punct(',').literal_source("1.5f64").literal_source("'x'");
        s.literal_source("b'\\0'").literal_source("0x1F").literal_source("1e-5");
        // The same tuple access as in the layout test: `0.1` must not turn into a float.
        s.ident("x").punct('.').int_unsuffixed(0).punct('.').int_unsuffixed(1).punct(';');
        // A literal ending in a dot stands before a range operator, where the dots could be
        // grouped differently.
        s.literal_source("1.").puncts("..").int_unsuffixed(2).puncts("..").literal_source("3.");
        add("numbers", std::move(s));
    }
    {
        TokenStream inner;
        inner.group(Delimiter::Bracket, TokenStream()).group(Delimiter::Brace, ident("x"));
        TokenStream s;
        s.group(Delimiter::Parenthesis, TokenStream());
        s.group(Delimiter::Brace, TokenStream().group(Delimiter::Parenthesis, std::move(inner)));
        s.group(Delimiter::None, ident("flattened"));
        s.group(Delimiter::Bracket, TokenStream().puncts("::"));
        add("groups", std::move(s));
    }
    // The last identifier, `c`, is followed by a string literal; without a space the two would
    // form a C string.
    add("identifiers", concat({ident("_"), ident("_x"), ident("a1"), ident("\xc3\xa9t\xc3\xa9"),
                               ident("\xe6\x9d\xb1\xe4\xba\xac"), ident("fn"), ident("self"),
                               ident("Self"), ident("r"), ident("b"), ident("br"), ident("c"),
                               string_lit("after prefix-like idents")}));
    {
        static const Template tpl(R"rs(
            #[doc = #doc]
            pub mod #name {
                use super::kestrow_client::{Proxy, Connection};
                pub const EVT_DONE_OPCODE: u16 = 0u16;
                impl<'a> Foo<'a> for &'a #ty {
                    fn parse(&self, msg: &[u8]) -> Result<(u32, f64), ()> {
                        match msg.len() { 0 => Ok((#value, 256.)), _ => Err(()), }
                    }
                }
                #body
            }
        )rs");
        // An empty stream is bound to `body`, so that placeholder has to vanish without leaving a
        // token.
        add("template", tpl({{"doc", string_lit(" The \"name\".")},
                             {"name", ident("wl_callback")},
                             {"ty", ident("str")},
                             {"value", int_suffixed(3, "u32")},
                             {"body", TokenStream()}}));
    }
    {
        // The source packs in constructs that are hard to lay out: generics next to shifts and
        // comparisons, closures with `|` and `||`, ranges beside floats, and unary operators.
        static const Template tpl(R"rs(
            #![allow(unused)]
            use super::kestrow_client::{Proxy, Connection};
            #[derive(Debug, Clone)]
            pub struct Foo<'a> { pub a: &'a str, b: Vec<Vec<u8>>, }
            impl<'a, T: Into<u32>> Foo<'a> for &'static str where T: Copy {
                fn f(&self, x: &[u8]) -> Result<(), E> {
                    let y = -1;
                    if !x.is_empty() && *y == 2 || a != b { return Err(()); } else { z::<u8>(); }
                    match x { 0u16 => 256., _ => r"a\b", }
                    let v = vec![1, 2]; a.0.1; let r = 1..2; let s = 1.5..=x.len();
                    (1..2).map(|x| { x + 1 }).collect::<Vec<_>>()?;
                    f(move |a, b| a | b, || 1, |_| 2, |&x| *x);
                    x >>= 2; y <<= 1; a < b; c > d; e <= f; g >= h; *p += 1; q -= -1; !!t;
                    &&x; &mut &'a y; #x; $y; a#[x]; let n = #y;
                }
            }
        )rs");
        add("reading layout", tpl({{"x", ident("xx")}, {"y", int_unsuffixed(1)}}));
    }
    for (const std::string& file : corpus_files()) {
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // A file that can't be opened fails the test, but the remaining files are still
            // processed.
            ADD_FAILURE() << "cannot open " << file << " (scripts/setup installs the corpus)";
            continue;
        }
        const kestrow::Protocol protocol = kestrow::parse(fd);
        // Each file gives three cases, one for each macro, named for instance "client" plus the
        // path.
        for (auto [kind, label] : {std::pair{kestrow::MacroKind::Interfaces, "interfaces"},
                                   std::pair{kestrow::MacroKind::ClientCode, "client"},
                                   std::pair{kestrow::MacroKind::ServerCode, "server"}}) {
            add(std::string(label) + " " + file, kestrow::generate_for(kind, protocol));
        }
    }
    return out;
}

// A literal whose value the compiler checks: `bytes` is what it must hold (a string's
// UTF-8 encoding).
struct ValueCase {
    std::string name;
    // Selects whether the dump labels the literal as bytes or as a string.
    bool is_bytes;
    TokenStream literal;
    std::string bytes;
};

std::vector<ValueCase> value_cases() {
    std::vector<ValueCase> out;
    // Each string is checked in escaped and in raw form against the same expected bytes.
    auto str = [&](std::string name, std::string value) {
        out.push_back({name + " (string)", false, string_lit(value), value});
        out.push_back({name + " (raw string)", false, raw_string_lit(value), value});
    };
    str("ascii", all_chars_below(0x80));
    str("unicode",
        "\xc2\x80\xc2\x9f\xc2\xa0\xc3\xa9\xe2\x80\xa8\xe2\x80\xaa\xe2\x81\xa9"
        "\xef\xbb\xbf\xf0\x9f\xa6\x80\xf4\x8f\xbf\xbf");
    // The value contains `"##`, so its raw form needs three `#`.
    str("quotes and hashes", "\"#\"## r#\"x\"# \\\"");
    str("empty", "");
    std::string bytes;
    for (int b = 0; b < 256; ++b) {
        bytes += static_cast<char>(b);
    }
    out.push_back({"every byte", true, byte_string_lit(bytes), bytes});
    out.push_back(
        {"nul-terminated", true, byte_string_lit(std::string("a\0", 2)), std::string("a\0", 2)});
    return out;
}

// Runs `argv` with stdout and stderr to `log`, in a process group of its own; returns
// its exit status, or -1 when it cannot start. When it outlives `timeout`, its group
// (named by its pid) is killed and -2 returned.
int run(const std::vector<std::string>& argv, const fs::path& log, std::chrono::seconds timeout) {
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the call. The cast is needed
    // because posix_spawnp takes non-const pointers, and the list must end with a null pointer.
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order added: descriptor 1 has to be the log before it is duplicated
    // onto 2.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which the kill below relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid;
    // Errors come back as the return value. A name without a slash is looked up in PATH.
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    // Released before the result is checked, so a failed start frees them too.
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The negative pid addresses the whole group, so compilers started by cargo end with
            // it. The wait that follows reaps the child.
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A child ended by a signal has no exit status and gives -3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

std::string cargo_program() {
    const char* home = std::getenv("HOME");
    // The cargo in the home directory is preferred; otherwise the bare name leaves the search to
    // PATH.
    if (home != nullptr && fs::exists(fs::path(home) / ".cargo/bin/cargo")) {
        return (fs::path(home) / ".cargo/bin/cargo").string();
    }
    return "cargo";
}

class TokensRoundTrip : public kestrow::testing::ScratchDir {};

TEST_F(TokensRoundTrip, RustcLexesRenderedTextIntoTheBuiltTokens) {
    fs::path fixture = fs::path(KESTROW_SOURCE_DIR) / "tests/fixtures/token-roundtrip";
    fs::path dir = dir_;
    fs::path dump = dir / "cases.txt";

    std::vector<Case> all = cases();
    {
        // The inner block closes the stream, so the dump is complete on disk before cargo reads
        // it.
        std::ofstream f(dump, std::ios::binary);
        // Twice the number of cases, because each is written once per rendering.
        f << "cases " << 2 * all.size() << "\n";
        for (const Case& c : all) {
            std::string expected;
            // Both renderings share one expected description: the layout may move whitespace but
            // not change tokens.
            describe(c.stream.tokens(), 0, expected);
            for (auto [how, text] : {std::pair{"render", c.stream.render()},
                                     std::pair{"layout", render_layout(c.stream)}}) {
                f << "case " << c.name << " (" << how << ")\n";
                // The byte count lets the text contain line breaks; the newline after it is a
                // separator and isn't counted, so `a b` is announced as 3.
                f << "text " << text.size() << "\n" << text << "\n";
                f << "expect " << expected.size() << "\n" << expected << "\n";
            }
        }
        std::vector<ValueCase> values = value_cases();
        f << "values " << values.size() << "\n";
        for (const ValueCase& v : values) {
            std::string text = v.literal.render();
            f << "value " << v.name << "\n"
              << "kind " << (v.is_bytes ? "bytes" : "str") << "\n";
            f << "literal " << text.size() << "\n"
              << text << "\n"
              << "bytes ";
            for (char c : v.bytes) {
                static constexpr char kHex[] = "0123456789abcdef";
                // Two hex digits per byte. The cast matters where char is signed, as a negative
                // value shifted right would give a negative index.
                f << kHex[static_cast<unsigned char>(c) >> 4] << kHex[c & 0xF];
            }
            f << "\n";
        }
    }
    // Overwrites an inherited value, and must precede run, which passes on the current
    // environment.
    setenv("KESTROW_TOKEN_DUMP", dump.c_str(), 1);
    fs::path log = dir / "cargo.log";
    int status =
        run({cargo_program(), "build", "--quiet", "--color", "never", "--manifest-path",
             (fixture / "Cargo.toml").string(), "--target-dir", (fixture / "target").string()},
            log, std::chrono::seconds(600));
    std::ifstream in(log);
    std::stringstream output;
    output << in.rdbuf();
    // A cargo that can't be started leaves no useful log, so this case gets its own message.
    EXPECT_NE(status, -1) << "cannot start " << cargo_program();
    // The log holds what cargo and rustc printed, and also appears after a timeout, where the
    // status is -2.
    EXPECT_EQ(status, 0) << output.str();
}

}  // namespace
