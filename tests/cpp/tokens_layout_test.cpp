// The reading layout of the command-line tool: one item per line, indented by braces.
// That its text lexes back into the same tokens is checked by rustc in
// tokens_roundtrip_test.
#include <string>

#include <gtest/gtest.h>

#include "tokens/layout.hpp"
#include "tokens/template.hpp"

namespace {

using namespace kestrow::tokens;

// Token streams go through render_layout and the whole text is compared, so each space and line
// break counts. In the first test a brace group with contents opens a level of four spaces and its
// items end at `;` or `,`, while parentheses, brackets and empty braces stay on one line. The
// second test builds tokens by hand whose text would lex differently if written together.
TEST(TokensLayout, IndentsByBracesWithOneItemPerLine) {
    static const Template tpl(R"rs(
        #![allow(unused)]
        #[doc = "A module."]
        pub mod wl_callback {
            use super::kestrow_client::{Proxy, Connection};
            pub const EVT_DONE_OPCODE: u16 = 0u16;
            #[derive(Debug)]
            pub enum Event<'a> { Done { callback_data: u32 }, Other(&'a [u8]), }
            impl<'a> Proxy for WlCallback<'a> {
                fn parse(&self, msg: Message<u32, Fd>) -> Result<(), E> {
                    match msg.opcode { 0u16 => Ok(()), _ => Err(E::Bad), }
                    if let (Some(x), y) = (a, b) {}
                    v.map(|x| x | 1).filter(move |&y| -y > 0)
                }
                fn empty() {}
            }
        }
    )rs");
    EXPECT_EQ(render_layout(tpl({})), R"rs(#![allow(unused)]
#[doc = "A module."]
pub mod wl_callback {
    use super::kestrow_client::{
        Proxy,
        Connection
    };
    pub const EVT_DONE_OPCODE: u16 = 0u16;
    #[derive(Debug)]
    pub enum Event<'a> {
        Done {
            callback_data: u32
        },
        Other(&'a [u8]),
    }
    impl<'a> Proxy for WlCallback<'a> {
        fn parse(&self, msg: Message<u32, Fd>) -> Result<(), E> {
            match msg.opcode {
                0u16 => Ok(()),
                _ => Err(E::Bad),
            }
            if let (Some(x), y) = (a, b) {}
            v.map(|x| x | 1).filter(move |&y| -y > 0)
        }
        fn empty() {}
    }
}
)rs");
}

TEST(TokensLayout, KeepsTheSpacesThatTheTokensNeed) {
    TokenStream s;
    s.literal_source("1.").puncts("..").int_unsuffixed(2).punct(';');
    // Without the space, `0.1` would be read as a single float instead of two field accesses.
    s.ident("x").punct('.').int_unsuffixed(0).punct('.').int_unsuffixed(1).punct(';');
    // `r"s"` would be a raw string, and the two `&` are separate tokens that must not run
    // together.
    s.ident("r").string_lit("s").ident("b").punct('#').punct('&').punct('&').punct(';');
    EXPECT_EQ(render_layout(s), "1. .. 2;\nx.0 .1;\nr \"s\" b # & & ;\n");
    // An empty stream gives empty text, without even a line break.
    EXPECT_EQ(render_layout(TokenStream()), "");
}

}  // namespace
