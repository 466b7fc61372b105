//! The round trip of one client while others flood its server, against the round trip
//! of a client alone on a second server, in interleaved rounds of one run (`cargo bench
//! --bench flood_latency`). Each server thread runs the server runtime's loop (wait,
//! dispatch, flush); flooders write `wl_display.sync` without pause and read what comes
//! back. Printed: median and maximum of each, and their ratios.

use std::io::{Read, Write};
use std::os::unix::net::UnixStream;
use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::Arc;
use std::time::{Duration, Instant};

use kestrow_server::Display;

const FLOODERS: usize = 4;
const ROUNDS: usize = 500;

fn sync(callback: u32) -> [u8; 12] {
    let mut bytes = [0u8; 12];
    bytes[0..4].copy_from_slice(&1u32.to_ne_bytes());
    bytes[4..8].copy_from_slice(&(12u32 << 16).to_ne_bytes());
    bytes[8..12].copy_from_slice(&callback.to_ne_bytes());
    bytes
}

/// Sends a sync and reads until its `done` (callback 3); gives how long that took.
fn round_trip(probe: &mut UnixStream) -> Duration {
    let start = Instant::now();
    probe.write_all(&sync(3)).unwrap();
    let mut pending = Vec::new();
    let mut chunk = [0u8; 256];
    loop {
        let n = probe.read(&mut chunk).unwrap();
        assert!(n > 0, "the server hung up");
        pending.extend_from_slice(&chunk[..n]);
        while pending.len() >= 8 {
            let sender = u32::from_ne_bytes(pending[0..4].try_into().unwrap());
            let word = u32::from_ne_bytes(pending[4..8].try_into().unwrap());
            let size = (word >> 16) as usize;
            if pending.len() < size {
                break;
            }
            pending.drain(..size);
            if sender == 3 && word & 0xffff == 0 {
                return start.elapsed();
            }
        }
    }
}

fn median_and_max(mut times: Vec<Duration>) -> (Duration, Duration) {
    times.sort();
    (times[times.len() / 2], *times.last().unwrap())
}

/// A server on its own thread with a probe client and `flooders` clients that write
/// syncs without pause (and read what comes back, so they are not cut off for leaving
/// their events unread). Gives the probe's end.
fn serve(flooders: usize, stop: &Arc<AtomicBool>, threads: &mut Vec<std::thread::JoinHandle<()>>) -> UnixStream {
    let mut display: Display<()> = Display::new();
    let dh = display.handle();
    let (server_end, probe) = UnixStream::pair().unwrap();
    dh.insert_client(server_end).unwrap();
    for _ in 0..flooders {
        let (server_end, client) = UnixStream::pair().unwrap();
        dh.insert_client(server_end).unwrap();
        let stop = stop.clone();
        let mut reader = client.try_clone().unwrap();
        threads.push(std::thread::spawn(move || {
            let mut writer = client;
            let batch: Vec<u8> = (0..64).flat_map(|_| sync(3)).collect();
            while !stop.load(Ordering::Relaxed) && writer.write_all(&batch).is_ok() {}
        }));
        std::thread::spawn(move || {
            let mut sink = [0u8; 65536];
            while matches!(reader.read(&mut sink), Ok(n) if n > 0) {}
        });
    }
    let stop = stop.clone();
    threads.push(std::thread::spawn(move || {
        while !stop.load(Ordering::Relaxed) {
            let _ = display.wait(None, Some(Duration::from_millis(10)));
            display.dispatch_clients(&mut ()).unwrap();
            display.flush_clients().unwrap();
        }
    }));
    probe
}

fn main() {
    let stop = Arc::new(AtomicBool::new(false));
    let mut threads = Vec::new();
    let mut quiet = serve(0, &stop, &mut threads);
    let mut busy = serve(FLOODERS, &stop, &mut threads);

    // Interleaved rounds on the two servers.
    let (mut alone, mut flooded) = (Vec::new(), Vec::new());
    for _ in 0..ROUNDS {
        alone.push(round_trip(&mut quiet));
        flooded.push(round_trip(&mut busy));
    }
    stop.store(true, Ordering::Relaxed);
    drop((quiet, busy));
    for t in threads {
        t.join().unwrap();
    }

    let (alone_median, alone_max) = median_and_max(alone);
    let (flooded_median, flooded_max) = median_and_max(flooded);
    println!("round trip alone:                 median {:?}, max {:?}", alone_median, alone_max);
    println!("round trip with {} flooders:       median {:?}, max {:?}", FLOODERS, flooded_median, flooded_max);
    println!(
        "flooded / alone:                  median {:.1}x, max {:.1}x",
        flooded_median.as_secs_f64() / alone_median.as_secs_f64(),
        flooded_max.as_secs_f64() / alone_max.as_secs_f64()
    );
}
