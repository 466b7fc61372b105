//! Compiles the C++ generator core (every .cpp under src/) with the system compiler
//! into a static library and links it, with libstdc++, into the proc-macro crate.
//! Honours CXX (default c++) and CXXFLAGS; compiles in parallel.

use std::env;
use std::path::{Path, PathBuf};
use std::process::Command;
use std::sync::atomic::{AtomicUsize, Ordering};
use std::thread;

fn sources(dir: &Path, out: &mut Vec<PathBuf>) {
    let mut entries: Vec<_> = std::fs::read_dir(dir)
        .unwrap_or_else(|e| panic!("cannot read {}: {}", dir.display(), e))
        .map(|e| e.unwrap().path())
        .collect();
    entries.sort();
    for path in entries {
        if path.is_dir() {
            sources(&path, out);
        } else if path.extension().is_some_and(|e| e == "cpp") {
            out.push(path);
        }
    }
}

fn main() {
    let root = PathBuf::from(env::var("CARGO_MANIFEST_DIR").unwrap());
    let out_dir = PathBuf::from(env::var("OUT_DIR").unwrap());
    let src = root.join("src");
    println!("cargo:rerun-if-changed={}", src.display());
    println!("cargo:rerun-if-env-changed=CXX");
    println!("cargo:rerun-if-env-changed=CXXFLAGS");

    let mut files = Vec::new();
    sources(&src, &mut files);
    for f in &files {
        println!("cargo:rerun-if-changed={}", f.display());
    }
    let cxx = env::var("CXX").unwrap_or_else(|_| "c++".to_string());
    let extra: Vec<String> = env::var("CXXFLAGS")
        .map(|f| f.split_whitespace().map(str::to_string).collect())
        .unwrap_or_default();
    // Optimised in every profile: the generator runs at every build of a crate that
    // uses the macros, and is compiled once.
    let opt = "-O2";

    let objects: Vec<(PathBuf, PathBuf)> = files
        .iter()
        .map(|f| {
            let rel = f
                .strip_prefix(&src)
                .unwrap()
                .to_string_lossy()
                .replace('/', "__");
            (f.clone(), out_dir.join(format!("{}.o", rel)))
        })
        .collect();
    // Cargo's NUM_JOBS, else every core; each worker takes the next file from a shared
    // counter, so one large unit does not hold up a whole share of the others.
    let jobs = env::var("NUM_JOBS")
        .ok()
        .and_then(|n| n.parse::<usize>().ok())
        .unwrap_or_else(|| {
            thread::available_parallelism()
                .map(|n| n.get())
                .unwrap_or(1)
        })
        .clamp(1, objects.len().max(1));
    let next = AtomicUsize::new(0);
    thread::scope(|s| {
        for _ in 0..jobs {
            let (cxx, extra, src, objects, next) = (&cxx, &extra, &src, &objects, &next);
            s.spawn(move || {
                while let Some((file, obj)) = objects.get(next.fetch_add(1, Ordering::Relaxed)) {
                    let status = Command::new(cxx)
                        .args(["-std=c++20", opt, "-fPIC", "-Wall", "-Wextra"])
                        .args(extra)
                        .arg("-I")
                        .arg(src)
                        .arg("-c")
                        .arg(file)
                        .arg("-o")
                        .arg(obj)
                        .status()
                        .unwrap_or_else(|e| panic!("cannot run {}: {}", cxx, e));
                    assert!(status.success(), "compiling {} failed", file.display());
                }
            });
        }
    });
    let objects: Vec<PathBuf> = objects.into_iter().map(|(_, o)| o).collect();

    let lib = out_dir.join("libkestrow_core.a");
    let _ = std::fs::remove_file(&lib);
    let status = Command::new(env::var("AR").unwrap_or_else(|_| "ar".to_string()))
        .arg("crs")
        .arg(&lib)
        .args(&objects)
        .status()
        .expect("cannot run ar");
    assert!(status.success(), "ar failed");
    println!("cargo:rustc-link-search=native={}", out_dir.display());
    println!("cargo:rustc-link-lib=static=kestrow_core");
    println!("cargo:rustc-link-lib=dylib=stdc++");
}
