//! The example compositor, written with the generated server bindings, serving
//! real clients.

mod support;

use std::collections::BTreeSet;
use std::os::unix::net::UnixListener;
use std::process::{Command, Stdio};
use std::time::Duration;

use support::{example, Compositor, Proc, RawClient, A};

const GLOBALS: [&str; 4] = ["wl_compositor", "wl_output", "wl_shm", "xdg_wm_base"];

#[test]
fn wayland_info_lists_exactly_the_advertised_globals() {
    let comp = Compositor::start(&[]);

    // What the compositor advertises, read off its registry.
    let mut raw = RawClient::connect(&comp.socket_path());
    raw.send(1, 1, &[A::U(2)]);
    raw.roundtrip(3);
    let advertised: BTreeSet<String> = raw.globals(2).into_iter().map(|g| g.1).collect();
    assert_eq!(advertised, GLOBALS.iter().map(|s| s.to_string()).collect());

    let mut cmd = comp.client("wayland-info");
    cmd.stdout(Stdio::piped()).stderr(Stdio::piped());
    let mut info = Proc::spawn("wayland-info", cmd);
    let status = info.wait_for(Duration::from_secs(20)).expect("wayland-info did not finish");
    let out = info.stdout_text();
    assert!(status.success(), "wayland-info: {}\n{}{}", status, out, info.stderr_text());
    let listed: BTreeSet<String> = out
        .lines()
        .filter_map(|l| l.strip_prefix("interface: '"))
        .map(|l| l.split('\'').next().unwrap().to_string())
        .collect();
    assert_eq!(listed, advertised, "wayland-info printed:\n{}", out);
    // What the bind handlers sent came through.
    for text in ["AR24", "XR24", "kestrow virtual output", "width: 1280 px, height: 720 px"] {
        assert!(out.contains(text), "{:?} missing from:\n{}", text, out);
    }
}

#[test]
fn globals_lists_the_globals_and_gives_up_on_a_silent_compositor() {
    let comp = Compositor::start(&[]);
    let out = support::run(comp.client(example("globals")), Duration::from_secs(30));
    assert!(out.status.success(), "globals: {}\n{}", out.status, String::from_utf8_lossy(&out.stderr));
    let listed: BTreeSet<String> =
        String::from_utf8_lossy(&out.stdout).lines().map(|l| l.split(' ').next().unwrap().to_string()).collect();
    assert_eq!(listed, GLOBALS.iter().map(|s| s.to_string()).collect());

    // A server that accepts the connection and never answers.
    let dir = support::RuntimeDir::new("silent");
    let _listener = UnixListener::bind(dir.0.join("wayland-silent")).unwrap();
    let mut cmd = support::client_command(&dir.0, "wayland-silent", example("globals"));
    cmd.args(["--timeout", "0.2"]);
    let out = support::run(cmd, Duration::from_secs(30));
    let err = String::from_utf8_lossy(&out.stderr);
    assert_eq!(out.status.code(), Some(1), "globals: {}\n{}", out.status, err);
    assert!(err.contains("did not answer within 200ms"), "{}", err);
}

#[test]
fn weston_simple_shm_draws_for_three_seconds() {
    let mut comp = Compositor::start(&["--exit-after-client"]);
    let mut cmd = comp.client("weston-simple-shm");
    cmd.stdout(Stdio::piped()).stderr(Stdio::piped());
    let mut shm = Proc::spawn("weston-simple-shm", cmd);
    std::thread::sleep(Duration::from_secs(3));
    assert!(shm.child.try_wait().unwrap().is_none(), "weston-simple-shm stopped early: {}", shm.stderr_text());
    shm.signal("INT");
    let status = shm.wait_for(Duration::from_secs(10)).expect("weston-simple-shm did not exit");
    let err = shm.stderr_text();
    assert!(status.success(), "weston-simple-shm: {}\n{}", status, err);
    assert!(!err.to_lowercase().contains("error"), "weston-simple-shm reported:\n{}", err);

    let status = comp.proc.wait_for(Duration::from_secs(10)).expect("the compositor did not exit after its client");
    assert!(status.success());
    let log = comp.proc.stdout_text();
    let frames = log.lines().filter(|l| l.starts_with("frame ")).count();
    assert!(frames >= 30, "only {} frames committed:\n{}", frames, log);
    assert!(!log.contains("protocol error"), "{}", log);
    assert!(log.contains("xrgb8888"), "{}", log);
}

#[test]
fn simple_window_runs_sixty_frames() {
    let mut comp = Compositor::start(&["--exit-after-client"]);
    let mut cmd = comp.client(example("simple_window"));
    cmd.arg("--frames").arg("60").stdout(Stdio::piped()).stderr(Stdio::piped());
    let mut window = Proc::spawn("simple_window", cmd);
    let status = window.wait_for(Duration::from_secs(30)).expect("simple_window did not finish");
    assert!(status.success(), "simple_window: {}\n{}{}", status, window.stdout_text(), window.stderr_text());
    let status = comp.proc.wait_for(Duration::from_secs(10)).expect("the compositor did not exit after its client");
    let log = comp.proc.stdout_text();
    assert!(status.success(), "compositor: {}\n{}", status, log);
    let frames = log.lines().filter(|l| l.starts_with("frame ")).count();
    assert!(frames >= 60, "only {} frames committed:\n{}", frames, log);
}

#[test]
fn demo_gives_the_account_of_a_run() {
    let mut cmd = Command::new(example("demo"));
    cmd.args(["--frames", "5"]);
    let out = support::run(cmd, Duration::from_secs(60));
    let text = String::from_utf8_lossy(&out.stdout);
    assert!(out.status.success(), "demo: {}\n{}{}", out.status, text, String::from_utf8_lossy(&out.stderr));
    for line in [
        "globals the client saw: wl_compositor v5, wl_shm v1, wl_output v4, xdg_wm_base v5",
        "globals the client bound: wl_compositor v5, wl_shm v1, xdg_wm_base v5",
        "configure 2: no size imposed (the client chooses), states activated; acked by the client",
        "ping 1: answered",
        "frames presented: 5",
        "simple_window exited cleanly; compositor exited cleanly",
    ] {
        assert!(text.lines().any(|l| l.trim() == line), "{:?} missing from:\n{}", line, text);
    }
}

#[test]
fn exit_after_client_ends_when_the_first_client_leaves() {
    let mut comp = Compositor::start(&["--exit-after-client"]);
    let mut first = RawClient::connect(&comp.socket_path());
    first.roundtrip(2);
    let mut second = RawClient::connect(&comp.socket_path());
    second.roundtrip(2);
    drop(first);
    let status = comp.proc.wait_for(Duration::from_secs(10)).expect("the compositor went on after its first client left");
    assert!(status.success(), "compositor: {}\n{}", status, comp.proc.stdout_text());
    // The rest of what was sent to the second client, then the end of the connection.
    while second.next().is_some() {}
}

#[test]
fn frame_callbacks_are_answered_on_a_tick_after_their_commit() {
    let comp = Compositor::start(&[]);
    let mut c = RawClient::connect(&comp.socket_path());
    c.send(1, 1, &[A::U(2)]);
    c.roundtrip(3);
    let compositor = c.globals(2).into_iter().find(|g| g.1 == "wl_compositor").unwrap().0;
    c.send(2, 0, &[A::U(compositor), A::S("wl_compositor"), A::U(4), A::U(4)]);
    c.send(4, 0, &[A::U(5)]); // create_surface
    let mut times = Vec::new();
    for _ in 0..3 {
        // One write, read in one pass: the sync is answered at once, the frame on a tick.
        let bytes = [
            support::encode(5, 3, &[A::U(6)], None), // frame
            support::encode(5, 6, &[], None),        // commit
            support::encode(1, 0, &[A::U(7)], None), // sync
        ]
        .concat();
        c.send_bytes(&bytes);
        let before_sync = c.read_until_done(7);
        assert!(!before_sync.iter().any(|m| m.sender == 6), "the frame was answered at its commit: {:?}", before_sync);
        let before_frame = c.read_until_done(6);
        assert!(before_frame.iter().all(|m| m.sender == 1), "{:?}", before_frame); // delete_id only
        times.push(c.received.iter().rev().find(|m| m.sender == 6).unwrap().word(0));
    }
    assert!(times.windows(2).all(|w| w[0] < w[1]), "frame times {:?}", times);
}
