//! Every way of writing the macro argument that denotes one string literal names the
//! same file: plain and raw strings, escapes, a suffix, groups of any delimiter and
//! depth, and literals forwarded through `macro_rules!` (which wraps them in an
//! invisible group). Each form expands here (a rejected one fails this build) into
//! the descriptors of the same file.
#![allow(unused_imports, dead_code)]

macro_rules! descriptors {
    ($module:ident, $($arg:tt)*) => {
        mod $module {
            kestrow_codegen::generate_interfaces!($($arg)*);
        }
    };
}

descriptors!(plain, "tests/fixtures/macro-ok/protocols/tiny.xml");
descriptors!(raw, r"tests/fixtures/macro-ok/protocols/tiny.xml");
descriptors!(raw_hashes, r##"tests/fixtures/macro-ok/protocols/tiny.xml"##);
descriptors!(suffixed, "tests/fixtures/macro-ok/protocols/tiny.xml"_suffix);
descriptors!(raw_suffixed, r#"tests/fixtures/macro-ok/protocols/tiny.xml"#_suffix);
descriptors!(escapes, "tests/fixtures/macro-ok/protocols/t\x69ny.\u{78}\u{6_d}l");
descriptors!(parens, (("tests/fixtures/macro-ok/protocols/tiny.xml")));
descriptors!(mixed_groups, {[("tests/fixtures/macro-ok/protocols/tiny.xml")]});
descriptors!(
    continued,
    "tests/fixtures/macro-ok/\
     protocols/tiny.xml"
);

macro_rules! forward_literal {
    ($module:ident, $path:literal) => {
        descriptors!($module, $path);
    };
}
macro_rules! forward_expr {
    ($module:ident, $path:expr) => {
        descriptors!($module, $path);
    };
}
forward_literal!(through_literal, "tests/fixtures/macro-ok/protocols/tiny.xml");
forward_expr!(through_expr, ("tests/fixtures/macro-ok/protocols/tiny.xml"));

pub mod client {
    use kestrow_client;
    pub mod __interfaces {
        use kestrow_client::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!("tests/fixtures/macro-ok/protocols/tiny.xml");
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_client_code!("tests/fixtures/macro-ok/protocols/tiny.xml");
}

pub mod server {
    use kestrow_server;
    pub mod __interfaces {
        use kestrow_server::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!("tests/fixtures/macro-ok/protocols/tiny.xml");
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_server_code!("tests/fixtures/macro-ok/protocols/tiny.xml");
}

#[test]
fn every_form_of_the_argument_reads_the_same_file() {
    let descriptors = [
        &plain::TINY_CALLBACK_INTERFACE,
        &raw::TINY_CALLBACK_INTERFACE,
        &raw_hashes::TINY_CALLBACK_INTERFACE,
        &suffixed::TINY_CALLBACK_INTERFACE,
        &raw_suffixed::TINY_CALLBACK_INTERFACE,
        &escapes::TINY_CALLBACK_INTERFACE,
        &parens::TINY_CALLBACK_INTERFACE,
        &mixed_groups::TINY_CALLBACK_INTERFACE,
        &continued::TINY_CALLBACK_INTERFACE,
        &through_literal::TINY_CALLBACK_INTERFACE,
        &through_expr::TINY_CALLBACK_INTERFACE,
        &client::__interfaces::TINY_CALLBACK_INTERFACE,
        &server::__interfaces::TINY_CALLBACK_INTERFACE,
    ];
    for interface in descriptors {
        assert_eq!(interface.name, "tiny_callback");
        assert_eq!(interface.version, 1);
        assert_eq!(interface.requests.len(), 0);
        assert_eq!(interface.events.len(), 1);
        assert_eq!(interface.events[0].name, "done");
    }
}
