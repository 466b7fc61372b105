//! Every file of the installed protocol corpus goes through the macros and compiles
//! against the reference runtime, each in its own module with the descriptor statics
//! of the files it refers to in scope.

#[path = "corpus/harness.rs"]
mod harness;

use harness::Output;

#[test]
fn interfaces_of_every_corpus_file_compile() {
    harness::assert_compiles(Output::Interfaces);
}

#[test]
fn client_code_of_every_corpus_file_compiles() {
    harness::assert_compiles(Output::Client);
}

#[test]
fn server_code_of_every_corpus_file_compiles() {
    harness::assert_compiles(Output::Server);
}

#[test]
fn scanning_finds_definitions_and_references() {
    let (defines, references) = harness::scan_interfaces(
        r#"<protocol name="p">
             <!-- <interface name="commented_out"> -->
             <interface name="a" version="2">
               <request name="r"><arg name="x" type="object" interface='wl_surface'/></request>
               <event name="e"><arg name="id" type="new_id" interface="b"/><arg name="n" type="uint"/></event>
             </interface>
             <interface name="b" version="1"/>
           </protocol>"#,
    );
    assert_eq!(defines.into_iter().collect::<Vec<_>>(), ["a", "b"]);
    assert_eq!(
        references.into_iter().collect::<Vec<_>>(),
        ["b", "wl_surface"]
    );
}
