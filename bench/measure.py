"""Side-by-side measurements for bench/run: every figure is a ratio of two things run
in the same rounds, interleaved, and printed as median and min over the rounds.

  P1  the three expansions of the whole corpus through kestrow_expand, in one process,
      against `xmllint --noout` on the same files (CPU time of each process);
  P2  inside rustc, parse+expand of a crate invoking the macros on wayland.xml and the
      stable and staging files, against its twin holding the same text pasted in; and
      `touch` + `cargo build` of the two;
  P3  peak memory per byte of generated text: a synthetic protocol of 20 renamed copies
      of wayland.xml, less an empty protocol; and time and memory at 1x, 5x, 20x, 100x.

Every build measured is named on the command line: NAME=DRIVER:CLI:TREE (the expand
driver, the command-line tool and the source tree of one build of the core).
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path


def run_measured(argv, cwd=None, env=None):
    """Runs argv; returns (CPU seconds of the process, ru_maxrss KiB)."""
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        sys.exit(f"bench: {' '.join(map(str, argv[:3]))} ... failed with status {status}")
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def summary(values):
    return statistics.median(values), min(values)


def show(label, a_name, a, b_name, b, unit="s"):
    ratios = [x / y for x, y in zip(a, b)]
    am, an = summary(a)
    bm, bn = summary(b)
    rm, rn = summary(ratios)
    print(f"  {label}: {a_name} {am:.4f}{unit} (min {an:.4f}) vs {b_name} {bm:.4f}{unit} "
          f"(min {bn:.4f}); ratio median {rm:.2f}, min {rn:.2f}")


def corpus(repo):
    out = subprocess.run(["bash", str(repo / "bench/corpus-files")], check=True,
                         capture_output=True, text=True).stdout
    return out.split()


# ---- P1 ----

def p1(builds, files, rounds):
    print(f"P1: three expansions of {len(files)} corpus files via kestrow_expand vs "
          f"xmllint --noout (CPU time, {rounds} interleaved rounds)")
    times = {name: [] for name, _ in builds}
    xml = []
    for _ in range(rounds):
        for name, build in builds:
            times[name].append(run_measured([build["driver"], *files])[0])
        xml.append(run_measured(["xmllint", "--noout", *files])[0])
    for name, _ in builds:
        show(f"P1 [{name}]", "expand", times[name], "xmllint", xml)


# ---- P3 ----

def synthetic(wayland_xml, copies, path):
    """A protocol of `copies` renamed copies of wayland.xml's interfaces."""
    text = Path(wayland_xml).read_text()
    body = text[text.index("<interface"):text.rindex("</protocol>")]
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<protocol name="synthetic">\n']
    for k in range(copies):
        copy = body.replace("wl_", f"wl{k}_") if k else body
        if k:
            # The server side refuses an untyped object argument of any interface but
            # wl_display; the renamed display's error event names one.
            copy = copy.replace('<arg name="object_id" type="object"',
                                f'<arg name="object_id" type="object" interface="wl{k}_callback"')
        parts.append(copy)
    parts.append("</protocol>\n")
    Path(path).write_text("".join(parts))


def expand_once(driver, path):
    """(CPU seconds, peak KiB as the driver reports it, bytes of text) of one run."""
    proc = subprocess.Popen([driver, path], stdout=subprocess.PIPE, text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        sys.exit(f"bench: {driver} {path} failed with status {status}")
    m = re.search(r"bytes (\d+) failures \d+ peak_kib (\d+)", out)
    return usage.ru_utime + usage.ru_stime, int(m.group(2)), int(m.group(1))


def p3(builds, wayland_xml, rounds, scratch):
    print(f"P3: peak RSS per byte of generated text (the three expansions in one process, "
          f"less an empty protocol's peak), {rounds} interleaved rounds")
    empty = scratch / "empty.xml"
    empty.write_text('<?xml version="1.0"?>\n<protocol name="empty"></protocol>\n')
    sizes = [1, 5, 20, 100]
    paths = {}
    for n in sizes:
        paths[n] = scratch / f"synthetic-{n}.xml"
        synthetic(wayland_xml, n, paths[n])
    for name, build in builds:
        text = {}
        base, cpu, rss = [], {n: [] for n in sizes}, {n: [] for n in sizes}
        for _ in range(rounds):
            base.append(expand_once(build["driver"], empty)[1])
            for n in sizes:
                t, r, text[n] = expand_once(build["driver"], paths[n])
                cpu[n].append(t)
                rss[n].append(r)
        empty_kib = statistics.median(base)
        per_byte = [(r - b) * 1024 / text[20] for r, b in zip(rss[20], base)]
        m, lo = summary(per_byte)
        print(f"  P3 [{name}]: 20x: {text[20] / 1e6:.1f} MB of text, peak "
              f"{statistics.median(rss[20]) / 1024:.1f} MiB (empty {empty_kib / 1024:.1f} MiB); "
              f"{m:.2f} bytes of memory per byte of text (min {lo:.2f})")
        for n in sizes:
            t = statistics.median(cpu[n])
            r = statistics.median(rss[n]) - empty_kib
            print(f"    {n:>3}x: {text[n] / 1e6:7.1f} MB text, {t:7.3f} s CPU "
                  f"({t / text[n] * 1e9:5.1f} ns/byte), {r / 1024:7.1f} MiB above empty "
                  f"({r * 1024 / text[n]:4.2f} bytes/byte)")


# ---- P2 ----

def scan(xml):
    """The interfaces an XML text defines, and those its arguments name."""
    xml = re.sub(r"<!--.*?-->", "", xml, flags=re.S)
    defines = set(re.findall(r"<interface\s[^>]*?\bname\s*=\s*[\"']([^\"']+)", xml))
    refs = set(re.findall(r"<arg\s[^>]*?\binterface\s*=\s*[\"']([^\"']+)", xml))
    return defines, refs - defines


def module_name(path, taken):
    base = re.sub(r"[^A-Za-z0-9]", "_", Path(path).stem)
    name, n = base, 2
    while name in taken:
        name, n = f"{base}_{n}", n + 1
    taken.add(name)
    return name


def p2_files(wayland_xml, protocols_dir):
    files = [wayland_xml]
    for sub in ["stable", "staging"]:
        files += sorted(str(p) for p in (Path(protocols_dir) / sub).rglob("*.xml"))
    return files


def p2_source(files, paste):
    """lib.rs of the P2 crate: per side, one module per file, as the crate docs show.
    `paste(kind, path)` gives the text that stands for one macro call."""
    taken, modules, scans = set(), [], []
    for f in files:
        modules.append(module_name(f, taken))
        scans.append(scan(Path(f).read_text()))
    definer = {}
    for m, (defines, _) in zip(modules, scans):
        for d in defines:
            definer.setdefault(d, m)
    src = []
    for side, runtime in [("client", "kestrow_client"), ("server", "kestrow_server")]:
        src.append(f"pub mod {side} {{")
        for f, m, (_, refs) in zip(files, modules, scans):
            deps = sorted({definer[r] for r in refs})
            src.append(f"pub mod {m} {{\n    use {runtime};\n    pub mod __interfaces {{\n"
                       f"        use {runtime}::backend as kestrow_backend;")
            src += [f"        use super::super::{d}::__interfaces::*;" for d in deps]
            src.append(paste("interfaces", f))
            src.append("    }\n    use self::__interfaces::*;")
            src += [f"    use super::{d}::*;" for d in deps]
            src.append(paste(side, f))
            src.append("}")
        src.append("}")
    return "\n".join(src) + "\n"


def p2_crate(root, name, tree, source):
    (root / "src").mkdir(parents=True, exist_ok=True)
    deps = f'kestrow-codegen = {{ path = "{tree}" }}\n'
    for rt in ["kestrow-backend", "kestrow-client", "kestrow-server", "bitflags"]:
        deps += f'{rt} = {{ path = "{tree}/runtime/{rt}" }}\n'
    (root / "Cargo.toml").write_text(
        f'[package]\nname = "{name}"\nversion = "0.0.0"\nedition = "2021"\npublish = false\n\n'
        f'[lib]\npath = "src/lib.rs"\n\n[dependencies]\n{deps}\n[workspace]\n')
    lib = root / "src/lib.rs"
    if not lib.exists() or lib.read_text() != source:
        lib.write_text("#![allow(warnings)]\n" + source)


def time_passes(crate, target):
    """parse_crate + expand_crate seconds of one rebuild, from -Z time-passes."""
    (crate / "src/lib.rs").touch()
    env = dict(os.environ, RUSTC_BOOTSTRAP="1", CARGO_TARGET_DIR=str(target))
    out = subprocess.run(["cargo", "rustc", "-q", "--lib", "--", "-Z", "time-passes"],
                         cwd=crate, env=env, check=True, capture_output=True, text=True)
    passes = {}
    for line in (out.stderr + out.stdout).splitlines():
        m = re.match(r"time:\s+([\d.]+);.*\s(\S+)$", line)
        if m:
            passes[m.group(2)] = passes.get(m.group(2), 0.0) + float(m.group(1))
    return passes["parse_crate"] + passes["expand_crate"]


def build_time(crate, target):
    import time
    (crate / "src/lib.rs").touch()
    env = dict(os.environ, CARGO_TARGET_DIR=str(target))
    start = time.monotonic()
    subprocess.run(["cargo", "build", "-q", "--lib"], cwd=crate, env=env, check=True)
    return time.monotonic() - start


def p2(builds, wayland_xml, protocols_dir, rounds, scratch):
    files = p2_files(wayland_xml, protocols_dir)
    print(f"P2: rustc on a crate invoking the macros on {len(files)} files (wayland.xml, "
          f"stable, staging; interfaces, client and server) vs its twin with the text "
          f"pasted in ({rounds} interleaved rounds)")
    for name, build in builds:
        tree = build["tree"]
        calls = {"interfaces": "generate_interfaces", "client": "generate_client_code",
                 "server": "generate_server_code"}

        def macro(kind, path):
            return f"    kestrow_codegen::{calls[kind]}!({path!r});".replace("'", '"')

        def pasted(kind, path):
            text = subprocess.run([build["cli"], kind, path], check=True,
                                  capture_output=True, text=True).stdout
            return text + f"const _: &[u8] = include_bytes!(\"{path}\");\n"

        macros = scratch / f"p2-{name}-macros"
        twin = scratch / f"p2-{name}-pasted"
        target = scratch / f"p2-{name}-target"
        p2_crate(macros, "p2-macros", tree, p2_source(files, macro))
        p2_crate(twin, "p2-pasted", tree, p2_source(files, pasted))
        for crate in [macros, twin]:  # warm: dependencies built, caches filled
            build_time(crate, target)
        pe_m, pe_t, b_m, b_t = [], [], [], []
        for _ in range(rounds):
            pe_m.append(time_passes(macros, target))
            pe_t.append(time_passes(twin, target))
            b_m.append(build_time(macros, target))
            b_t.append(build_time(twin, target))
        show(f"P2 parse+expand [{name}]", "macros", pe_m, "pasted", pe_t)
        show(f"P2 touch+cargo build [{name}]", "macros", b_m, "pasted", b_t)


def main():
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--repo", required=True)
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--p2-rounds", type=int, default=5)
    ap.add_argument("--only", default="P1,P2,P3")
    ap.add_argument("builds", nargs="+", help="NAME=DRIVER:CLI:TREE")
    args = ap.parse_args()
    builds = []
    for spec in args.builds:
        name, rest = spec.split("=", 1)
        driver, cli, tree = rest.split(":", 2)
        builds.append((name, {"driver": driver, "cli": cli, "tree": tree}))
    repo = Path(args.repo)
    wayland_xml = os.environ.get("KESTROW_WAYLAND_XML", "/usr/share/wayland/wayland.xml")
    protocols_dir = os.environ.get("KESTROW_WAYLAND_PROTOCOLS", "/usr/share/wayland-protocols")
    scratch = repo / "build/bench-scratch"
    scratch.mkdir(parents=True, exist_ok=True)
    only = args.only.split(",")
    if "P1" in only:
        p1(builds, corpus(repo), args.rounds)
    if "P3" in only:
        p3(builds, wayland_xml, max(3, args.rounds // 2), scratch)
    if "P2" in only:
        p2(builds, wayland_xml, protocols_dir, args.p2_rounds, scratch)


if __name__ == "__main__":
    main()
