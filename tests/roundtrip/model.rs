//! What the round-trip generator reads of a protocol file (with the corpus harness's
//! tag scanner): interfaces, their messages with typed arguments, and their enums with
//! the entries' values.

use super::harness;

#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub enum Kind {
    Int,
    Uint,
    Fixed,
    Str,
    Object,
    NewId,
    Array,
    Fd,
}

#[derive(Debug, Clone)]
pub struct Arg {
    pub name: String,
    pub kind: Kind,
    pub interface: Option<String>,
    pub enum_: Option<String>,
    pub nullable: bool,
}

#[derive(Debug, Clone)]
pub struct Message {
    pub name: String,
    pub destructor: bool,
    pub args: Vec<Arg>,
}

#[derive(Debug, Clone)]
pub struct Enum {
    pub name: String,
    pub bitfield: bool,
    pub values: Vec<u32>,
}

#[derive(Debug, Clone)]
pub struct Interface {
    pub name: String,
    pub requests: Vec<Message>,
    pub events: Vec<Message>,
    pub enums: Vec<Enum>,
}

impl Interface {
    pub fn enum_named(&self, name: &str) -> Option<&Enum> {
        self.enums.iter().find(|e| e.name == name)
    }
}

fn number(text: &str) -> u32 {
    let t = text.trim();
    let parsed = match t.strip_prefix("0x").or_else(|| t.strip_prefix("0X")) {
        Some(hex) => u32::from_str_radix(hex, 16),
        None => t.parse(),
    };
    parsed.unwrap_or_else(|_| panic!("bad number {:?}", text))
}

fn kind(text: &str) -> Kind {
    match text {
        "int" => Kind::Int,
        "uint" => Kind::Uint,
        "fixed" => Kind::Fixed,
        "string" => Kind::Str,
        "object" => Kind::Object,
        "new_id" => Kind::NewId,
        "array" => Kind::Array,
        "fd" => Kind::Fd,
        other => panic!("argument type {:?}", other),
    }
}

/// The interfaces of a protocol file's text.
pub fn read(xml: &str) -> Vec<Interface> {
    let mut interfaces: Vec<Interface> = Vec::new();
    // Where the next <arg> goes.
    let mut in_request = false;
    for tag in harness::tags(xml) {
        if tag.starts_with('/') {
            continue;
        }
        let attr = |name| harness::attribute(tag, name);
        let required = |name| {
            attr(name)
                .unwrap_or_else(|| panic!("<{}> without {}", tag, name))
                .to_string()
        };
        let element = harness::element(tag);
        if element == "interface" {
            interfaces.push(Interface {
                name: required("name"),
                requests: Vec::new(),
                events: Vec::new(),
                enums: Vec::new(),
            });
            continue;
        }
        let Some(iface) = interfaces.last_mut() else {
            continue;
        };
        match element {
            "request" | "event" => {
                let message = Message {
                    name: required("name"),
                    destructor: attr("type") == Some("destructor"),
                    args: Vec::new(),
                };
                in_request = element == "request";
                if in_request {
                    iface.requests.push(message);
                } else {
                    iface.events.push(message);
                }
            }
            "arg" => {
                let list = if in_request {
                    &mut iface.requests
                } else {
                    &mut iface.events
                };
                list.last_mut()
                    .expect("argument outside a message")
                    .args
                    .push(Arg {
                        name: required("name"),
                        kind: kind(&required("type")),
                        interface: attr("interface").map(str::to_string),
                        enum_: attr("enum").map(str::to_string),
                        nullable: attr("allow-null") == Some("true"),
                    });
            }
            "enum" => iface.enums.push(Enum {
                name: required("name"),
                bitfield: attr("bitfield") == Some("true"),
                values: Vec::new(),
            }),
            "entry" => {
                let value = number(&required("value"));
                iface
                    .enums
                    .last_mut()
                    .expect("entry outside an enum")
                    .values
                    .push(value);
            }
            _ => {}
        }
    }
    interfaces
}
