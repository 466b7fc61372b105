//! How long one client making a million objects, then leaving with them, stalls
//! another, on the example compositor and on weston headless, in interleaved rounds of
//! one run (`cargo bench --bench disconnect_stall`). A client binds wl_compositor,
//! creates the regions and waits for them to be made, while a probe measures its round
//! trip (wl_display.sync) without pause; then the probe's round trip alone; then again
//! without pause from the moment the other hangs up, for `WINDOW`. Printed: per server,
//! the median and the minimum over the rounds of the longest round trip after the
//! hang-up and during the making, with the probe's typical round trip beside them, and
//! the ratios to weston.
//!
//! `STALL_OBJECTS=N` and `STALL_ROUNDS=N` change the size and the number of rounds;
//! `STALL_BASELINE=PATH` adds a compositor binary built elsewhere (another revision of
//! the example) to the rounds.

#[path = "../tests/support/mod.rs"]
mod support;

use std::path::PathBuf;
use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::Arc;
use std::process::{Command, Stdio};
use std::time::{Duration, Instant};

use support::{encode, RawClient, RuntimeDir, A};

const WINDOW: Duration = Duration::from_millis(1500);

/// A server under test, ended by its pid when dropped.
enum Server {
    Ours(support::Compositor),
    Weston(support::Weston),
    Binary { _proc: support::Proc, dir: RuntimeDir },
}

impl Server {
    fn socket(&self) -> PathBuf {
        match self {
            Server::Ours(c) => c.socket_path(),
            Server::Weston(w) => w.socket_path(),
            Server::Binary { dir, .. } => dir.0.join("wayland-stall"),
        }
    }
}

fn start(kind: &str) -> Server {
    match kind {
        "example compositor" => Server::Ours(support::Compositor::start(&[])),
        "weston" => Server::Weston(support::Weston::start("stall")),
        path => {
            let dir = RuntimeDir::new("stall-baseline");
            let mut cmd = Command::new(path);
            cmd.args(["--socket", "wayland-stall"]).env("XDG_RUNTIME_DIR", &dir.0).stdout(Stdio::null());
            let proc = support::Proc::spawn(path, cmd);
            let end = Instant::now() + Duration::from_secs(20);
            while !dir.0.join("wayland-stall").exists() {
                assert!(Instant::now() < end, "{} made no socket", path);
                std::thread::sleep(Duration::from_millis(10));
            }
            Server::Binary { _proc: proc, dir }
        }
    }
}

/// Connects and makes `objects` regions; gives the connection once all are made.
fn leaver(server: &Server, objects: u32) -> RawClient {
    let mut c = RawClient::connect(&server.socket());
    c.stream.set_read_timeout(Some(Duration::from_secs(120))).unwrap();
    c.send(1, 1, &[A::U(2)]);
    c.roundtrip(3);
    let compositor = c.globals(2).into_iter().find(|g| g.1 == "wl_compositor").expect("no wl_compositor").0;
    c.send(2, 0, &[A::U(compositor), A::S("wl_compositor"), A::U(4), A::U(4)]);
    // New ids in sequence, as libwayland-server wants them.
    const BATCH: u32 = 10_000;
    for start in (0..objects).step_by(BATCH as usize) {
        let bytes: Vec<u8> = (start..objects.min(start + BATCH)).flat_map(|i| encode(4, 1, &[A::U(5 + i)], None)).collect();
        c.send_bytes(&bytes);
    }
    c.roundtrip(3);
    c
}

fn round_trip(probe: &mut RawClient) -> Duration {
    let start = Instant::now();
    probe.roundtrip(2);
    start.elapsed()
}

/// The probe's round trips on one server: typical alone, longest while the other client
/// makes its objects, longest in the window after it hangs up.
struct Figures {
    alone: Duration,
    making: Duration,
    leaving: Duration,
}

/// One of the figures.
type Pick = fn(&Figures) -> Duration;

fn stall(kind: &str, objects: u32) -> Figures {
    let server = start(kind);
    let mut probe = RawClient::connect(&server.socket());
    let done = Arc::new(AtomicBool::new(false));
    let watching = {
        let done = done.clone();
        std::thread::spawn(move || {
            let mut longest = Duration::ZERO;
            while !done.load(Ordering::Relaxed) {
                longest = longest.max(round_trip(&mut probe));
            }
            (probe, longest)
        })
    };
    let leaving = leaver(&server, objects);
    done.store(true, Ordering::Relaxed);
    let (mut probe, making) = watching.join().unwrap();
    let mut alone: Vec<Duration> = (0..200).map(|_| round_trip(&mut probe)).collect();
    alone.sort();
    drop(leaving);
    let start = Instant::now();
    let mut longest = Duration::ZERO;
    while start.elapsed() < WINDOW {
        longest = longest.max(round_trip(&mut probe));
    }
    Figures { alone: alone[alone.len() / 2], making, leaving: longest }
}

fn env_number(name: &str, default: usize) -> usize {
    std::env::var(name).ok().and_then(|v| v.parse().ok()).unwrap_or(default)
}

fn main() {
    let objects = env_number("STALL_OBJECTS", 1_000_000) as u32;
    let rounds = env_number("STALL_ROUNDS", 5);
    let mut kinds = vec!["example compositor".to_string(), "weston".to_string()];
    let baseline = std::env::var("STALL_BASELINE").ok();
    kinds.extend(baseline.clone());
    let mut results: Vec<Vec<Figures>> = kinds.iter().map(|_| Vec::new()).collect();
    for round in 0..rounds {
        for (kind, figures) in kinds.iter().zip(results.iter_mut()) {
            let f = stall(kind, objects);
            eprintln!(
                "round {}: {}: round trip {:?}, longest while the other makes its objects {:?}, after it hangs up {:?}",
                round + 1,
                kind,
                f.alone,
                f.making,
                f.leaving
            );
            figures.push(f);
        }
    }
    let median_min = |figures: &[Figures], pick: Pick| {
        let mut v: Vec<Duration> = figures.iter().map(pick).collect();
        v.sort();
        (v[v.len() / 2], v[0])
    };
    println!("a client making {} regions, then leaving; {} rounds, {:?} watched after each hang-up:", objects, rounds, WINDOW);
    if let Some(path) = &baseline {
        println!("  baseline: {}", path);
    }
    let phases: [(&str, Pick); 2] = [("after the hang-up", |f| f.leaving), ("while it makes them", |f| f.making)];
    for (phase, pick) in phases {
        println!("  longest round trip of another client {}:", phase);
        let weston = median_min(&results[1], pick);
        for (kind, figures) in kinds.iter().zip(&results) {
            let (median, min) = median_min(figures, pick);
            let kind = if Some(kind) == baseline.as_ref() { "baseline" } else { kind };
            println!(
                "    {:<20} median {:>9.2?}, min {:>9.2?} (alone {:.2?}); / weston: median {:.2}x, min {:.2}x",
                kind,
                median,
                min,
                median_min(figures, |f| f.alone).0,
                median.as_secs_f64() / weston.0.as_secs_f64(),
                min.as_secs_f64() / weston.1.as_secs_f64()
            );
        }
    }
}
