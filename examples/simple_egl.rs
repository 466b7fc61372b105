//! Opens an xdg-shell toplevel and draws it with EGL and OpenGL ES 2 (build with the
//! feature `system-lib`: EGL needs the `wl_display` and `wl_surface` of libwayland-client).
//!
//! The window is 256×256. Frame `n` (from 0) is cleared to the colour
//! (n mod 256, 64, 128) and shows a triangle about the centre, turned by 3n degrees, in
//! the colour (255, 4n mod 256, 0). Each frame asks for a `wl_surface.frame` callback, is
//! presented with `eglSwapBuffers` (swap interval 0) and waits for the callback.
//! `--frames N` sets the number of frames (N ≥ 1, default 120).
//!
//! On standard output: `renderer: TEXT` (the `GL_RENDERER` string) once EGL is set up,
//! then at the end `presented N frames` and `pixel: R G B A`, the centre pixel of the last
//! frame as read back with `glReadPixels` (so `pixel: 255 G 0 255`, G = 4(N−1) mod 256).
//! Exit status 0; 1 on any error, with a message naming the library that could not be
//! loaded, or the EGL call that failed and its `eglGetError` code.
//!
//! libEGL.so.1, libGLESv2.so.2 and libwayland-egl.so.1 are loaded with `dlopen`. Without a
//! GPU, `LIBGL_ALWAYS_SOFTWARE=1` has Mesa draw with llvmpipe into `wl_shm` buffers.

use std::ffi::{c_char, c_void, CStr};

use kestrow_client::{Connection, Dispatch, EventQueue, Proxy, QueueHandle};

#[path = "simple_egl/ffi.rs"]
mod ffi;

use ffi::*;

pub mod wayland {
    use kestrow_client;
    pub mod __interfaces {
        use kestrow_client::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!("/usr/share/wayland/wayland.xml");
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_client_code!("/usr/share/wayland/wayland.xml");
}

pub mod xdg_shell {
    use super::wayland::*;
    use kestrow_client;
    pub mod __interfaces {
        use super::super::wayland::__interfaces::*;
        use kestrow_client::backend as kestrow_backend;
        kestrow_codegen::generate_interfaces!(
            "/usr/share/wayland-protocols/stable/xdg-shell/xdg-shell.xml"
        );
    }
    use self::__interfaces::*;
    kestrow_codegen::generate_client_code!(
        "/usr/share/wayland-protocols/stable/xdg-shell/xdg-shell.xml"
    );
}

use wayland::{wl_callback, wl_compositor, wl_display, wl_registry, wl_surface};
use xdg_shell::{xdg_surface, xdg_toplevel, xdg_wm_base};

const WIDTH: i32 = 256;
const HEIGHT: i32 = 256;

#[derive(Default)]
struct App {
    globals: Vec<(u32, String, u32)>,
    configured: bool,
    closed: bool,
    frame_done: bool,
}

fn fail(what: &str, e: impl std::fmt::Display) -> ! {
    eprintln!("simple_egl: {}: {}", what, e);
    std::process::exit(1);
}

fn frames_from_args() -> usize {
    let mut args = std::env::args().skip(1);
    let mut frames = 120;
    while let Some(arg) = args.next() {
        match arg.as_str() {
            "--frames" => {
                frames = match args.next().and_then(|n| n.parse().ok()) {
                    Some(n) if n >= 1 => n,
                    _ => fail("usage", "--frames takes a number from 1 on"),
                }
            }
            other => fail(
                "usage",
                format!("unknown argument {:?} (simple_egl [--frames N])", other),
            ),
        }
    }
    frames
}

fn dispatch_until(
    queue: &mut EventQueue<App>,
    app: &mut App,
    what: &str,
    done: impl Fn(&App) -> bool,
) {
    while !done(app) && !app.closed {
        if let Err(e) = queue.blocking_dispatch(app) {
            fail(what, e);
        }
    }
}

/// `eglGetError`'s code, named.
fn egl_error(egl: &Egl) -> String {
    // SAFETY: no arguments.
    let code = unsafe { (egl.eglGetError)() };
    format!("{} (0x{:04x})", egl_error_name(code), code)
}

/// Fails with the EGL call's name and `eglGetError` unless `ok`.
fn egl_check(egl: &Egl, call: &str, ok: bool) {
    if !ok {
        fail("EGL", format!("{} failed: {}", call, egl_error(egl)));
    }
}

/// The EGL objects of the window, made current on this thread.
struct EglWindow {
    display: EGLDisplay,
    context: EGLContext,
    surface: EGLSurface,
    window: *mut wl_egl_window,
}

impl EglWindow {
    /// EGL on the connection's display, and a window surface on `wl_surface`.
    fn new(
        egl: &Egl,
        wayland_egl: &WaylandEgl,
        conn: &Connection,
        surface: &wl_surface::WlSurface,
    ) -> EglWindow {
        let wl_display = conn.backend().display_ptr() as *mut c_void;
        if wl_display.is_null() {
            fail("EGL", "the connection has no libwayland wl_display");
        }
        let (display, call) = egl.platform_display(wl_display);
        if display.is_null() {
            let error = egl_error(egl);
            let extensions = egl.string(std::ptr::null_mut(), EGL_EXTENSIONS);
            fail(
                "EGL",
                format!(
                    "{} gave no display: {}; client extensions: {} (is an EGL driver such as libegl-mesa0 installed?)",
                    call,
                    error,
                    if extensions.is_empty() { "none" } else { &extensions }
                ),
            );
        }
        let (mut major, mut minor) = (0, 0);
        // SAFETY: a display that EGL just gave; the out pointers are live.
        let ok = unsafe { (egl.eglInitialize)(display, &mut major, &mut minor) };
        egl_check(egl, "eglInitialize", ok != EGL_FALSE);
        // SAFETY: a plain enum argument.
        let ok = unsafe { (egl.eglBindAPI)(EGL_OPENGL_ES_API) };
        egl_check(egl, "eglBindAPI(EGL_OPENGL_ES_API)", ok != EGL_FALSE);

        // Attribute and value pairs.
        #[rustfmt::skip]
        let attributes = [
            EGL_SURFACE_TYPE, EGL_WINDOW_BIT,
            EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
            EGL_RED_SIZE, 8,
            EGL_GREEN_SIZE, 8,
            EGL_BLUE_SIZE, 8,
            EGL_ALPHA_SIZE, 0,
            EGL_NONE,
        ];
        let mut config: EGLConfig = std::ptr::null_mut();
        let mut count = 0;
        // SAFETY: the attribute list ends in EGL_NONE; room for one config.
        let ok = unsafe {
            (egl.eglChooseConfig)(display, attributes.as_ptr(), &mut config, 1, &mut count)
        };
        egl_check(egl, "eglChooseConfig", ok != EGL_FALSE);
        if count < 1 {
            fail(
                "EGL",
                "eglChooseConfig found no RGB888 window config for OpenGL ES 2",
            );
        }
        let context_attributes = [EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE];
        // SAFETY: a config of this display; the list ends in EGL_NONE.
        let context = unsafe {
            (egl.eglCreateContext)(
                display,
                config,
                std::ptr::null_mut(),
                context_attributes.as_ptr(),
            )
        };
        egl_check(egl, "eglCreateContext", !context.is_null());

        let proxy = surface.id().as_ptr() as *mut c_void;
        if proxy.is_null() {
            fail("EGL", "the wl_surface has no libwayland proxy");
        }
        // SAFETY: a live wl_surface proxy of the display EGL was given.
        let window = unsafe { (wayland_egl.wl_egl_window_create)(proxy, WIDTH, HEIGHT) };
        if window.is_null() {
            fail("EGL", "wl_egl_window_create failed");
        }
        // SAFETY: a config of this display and a live native window for it.
        let egl_surface = unsafe {
            (egl.eglCreateWindowSurface)(display, config, window as *mut c_void, std::ptr::null())
        };
        egl_check(egl, "eglCreateWindowSurface", !egl_surface.is_null());
        // SAFETY: surface and context of this display.
        let ok = unsafe { (egl.eglMakeCurrent)(display, egl_surface, egl_surface, context) };
        egl_check(egl, "eglMakeCurrent", ok != EGL_FALSE);
        // The frame callbacks pace the drawing, not EGL.
        // SAFETY: a display with a current surface.
        let ok = unsafe { (egl.eglSwapInterval)(display, 0) };
        egl_check(egl, "eglSwapInterval", ok != EGL_FALSE);
        eprintln!(
            "simple_egl: EGL {}.{} of {} through {}",
            major,
            minor,
            egl.string(display, EGL_VENDOR),
            call
        );
        EglWindow {
            display,
            context,
            surface: egl_surface,
            window,
        }
    }

    fn destroy(self, egl: &Egl, wayland_egl: &WaylandEgl) {
        // SAFETY: the objects were made by `new` and are destroyed once, the surface
        // before its native window.
        unsafe {
            (egl.eglMakeCurrent)(
                self.display,
                std::ptr::null_mut(),
                std::ptr::null_mut(),
                std::ptr::null_mut(),
            );
            (egl.eglDestroySurface)(self.display, self.surface);
            (wayland_egl.wl_egl_window_destroy)(self.window);
            (egl.eglDestroyContext)(self.display, self.context);
            (egl.eglTerminate)(self.display);
            (egl.eglReleaseThread)();
        }
    }
}

const VERTEX_SHADER: &CStr = c"
attribute vec2 position;
uniform float angle;
void main() {
    float c = cos(angle);
    float s = sin(angle);
    gl_Position = vec4(c * position.x - s * position.y, s * position.x + c * position.y, 0.0, 1.0);
}
";

const FRAGMENT_SHADER: &CStr = c"
precision mediump float;
uniform vec4 colour;
void main() {
    gl_FragColor = colour;
}
";

/// An equilateral triangle about the origin: the centre of the window is always inside.
static TRIANGLE: [GLfloat; 6] = [0.0, 0.8, -0.6928, -0.4, 0.6928, -0.4];

/// The scene's program and where its inputs go.
struct Scene {
    program: GLuint,
    angle: GLint,
    colour: GLint,
}

/// The info log of a shader or program, for an error message.
fn info_log(
    get: unsafe extern "C" fn(GLuint, GLsizei, *mut GLsizei, *mut c_char),
    object: GLuint,
) -> String {
    let mut buf = [0u8; 1024];
    let mut len = 0;
    // SAFETY: the buffer's size is given; the object is of the kind `get` takes.
    unsafe {
        get(
            object,
            buf.len() as GLsizei,
            &mut len,
            buf.as_mut_ptr() as *mut c_char,
        )
    };
    String::from_utf8_lossy(&buf[..len.clamp(0, buf.len() as GLsizei) as usize]).into_owned()
}

impl Scene {
    fn new(gl: &Gles) -> Scene {
        // SAFETY: calls on the current context, with C strings and live out pointers.
        unsafe {
            let compile = |kind: GLenum, source: &CStr, name: &str| {
                let shader = (gl.glCreateShader)(kind);
                (gl.glShaderSource)(shader, 1, &source.as_ptr(), std::ptr::null());
                (gl.glCompileShader)(shader);
                let mut ok = 0;
                (gl.glGetShaderiv)(shader, GL_COMPILE_STATUS, &mut ok);
                if ok == 0 {
                    fail(
                        "GLES",
                        format!(
                            "the {} shader does not compile: {}",
                            name,
                            info_log(gl.glGetShaderInfoLog, shader)
                        ),
                    );
                }
                shader
            };
            let vertex = compile(GL_VERTEX_SHADER, VERTEX_SHADER, "vertex");
            let fragment = compile(GL_FRAGMENT_SHADER, FRAGMENT_SHADER, "fragment");
            let program = (gl.glCreateProgram)();
            (gl.glAttachShader)(program, vertex);
            (gl.glAttachShader)(program, fragment);
            (gl.glBindAttribLocation)(program, 0, c"position".as_ptr());
            (gl.glLinkProgram)(program);
            (gl.glDeleteShader)(vertex);
            (gl.glDeleteShader)(fragment);
            let mut ok = 0;
            (gl.glGetProgramiv)(program, GL_LINK_STATUS, &mut ok);
            if ok == 0 {
                fail(
                    "GLES",
                    format!(
                        "the program does not link: {}",
                        info_log(gl.glGetProgramInfoLog, program)
                    ),
                );
            }
            (gl.glUseProgram)(program);
            (gl.glVertexAttribPointer)(0, 2, GL_FLOAT, 0, 0, TRIANGLE.as_ptr() as *const c_void);
            (gl.glEnableVertexAttribArray)(0);
            (gl.glViewport)(0, 0, WIDTH, HEIGHT);
            Scene {
                program,
                angle: (gl.glGetUniformLocation)(program, c"angle".as_ptr()),
                colour: (gl.glGetUniformLocation)(program, c"colour".as_ptr()),
            }
        }
    }

    /// Frame `n` of the animation, into the back buffer.
    fn draw(&self, gl: &Gles, n: usize) {
        let byte = |v: usize| (v % 256) as f32 / 255.0;
        // SAFETY: calls on the current context with the program of `new` in use.
        unsafe {
            (gl.glClearColor)(byte(n), byte(64), byte(128), 1.0);
            (gl.glClear)(GL_COLOR_BUFFER_BIT);
            (gl.glUniform1f)(
                self.angle,
                (3 * n % 360) as f32 * std::f32::consts::PI / 180.0,
            );
            (gl.glUniform4f)(self.colour, 1.0, byte(4 * n), 0.0, 1.0);
            (gl.glDrawArrays)(GL_TRIANGLES, 0, 3);
            let error = (gl.glGetError)();
            if error != GL_NO_ERROR {
                fail(
                    "GLES",
                    format!("drawing frame {} failed: GL error 0x{:04x}", n, error),
                );
            }
        }
    }

    /// The RGBA bytes of the back buffer's centre pixel.
    fn centre_pixel(&self, gl: &Gles) -> [u8; 4] {
        let mut pixel = [0u8; 4];
        // SAFETY: room for one RGBA pixel of bytes.
        unsafe {
            (gl.glReadPixels)(
                WIDTH / 2,
                HEIGHT / 2,
                1,
                1,
                GL_RGBA,
                GL_UNSIGNED_BYTE,
                pixel.as_mut_ptr() as *mut c_void,
            )
        };
        pixel
    }

    fn destroy(self, gl: &Gles) {
        // SAFETY: the program of `new`, on its still current context.
        unsafe { (gl.glDeleteProgram)(self.program) };
    }
}

fn main() {
    let frames = frames_from_args();
    let egl = Egl::load().unwrap_or_else(|e| fail("dlopen", e));
    let gl = Gles::load().unwrap_or_else(|e| fail("dlopen", e));
    let wayland_egl = WaylandEgl::load().unwrap_or_else(|e| fail("dlopen", e));

    let conn = Connection::connect_to_env().unwrap_or_else(|e| fail("connect", e));
    let mut queue = conn.new_event_queue::<App>();
    let qh = queue.handle();
    let mut app = App::default();

    let display: wl_display::WlDisplay = conn.display();
    let registry = display.get_registry(&qh, ());
    queue
        .roundtrip(&mut app)
        .unwrap_or_else(|e| fail("registry", e));
    let global = |app: &App, interface: &str, ours: u32| -> (u32, u32) {
        match app.globals.iter().find(|g| g.1 == interface) {
            Some(g) => (g.0, g.2.min(ours)),
            None => fail("globals", format!("the compositor has no {}", interface)),
        }
    };
    let (name, version) = global(
        &app,
        "wl_compositor",
        wl_compositor::WlCompositor::interface().version,
    );
    let compositor: wl_compositor::WlCompositor = registry.bind(name, version, &qh, ());
    let (name, version) = global(
        &app,
        "xdg_wm_base",
        xdg_wm_base::XdgWmBase::interface().version,
    );
    let wm_base: xdg_wm_base::XdgWmBase = registry.bind(name, version, &qh, ());

    let surface = compositor.create_surface(&qh, ());
    let xdg_surface = wm_base.get_xdg_surface(&surface, &qh, ());
    let toplevel = xdg_surface.get_toplevel(&qh, ());
    toplevel.set_title("simple_egl".to_string());
    toplevel.set_app_id("kestrow.simple_egl".to_string());
    surface.commit();
    dispatch_until(&mut queue, &mut app, "configure", |a| a.configured);

    let window = EglWindow::new(&egl, &wayland_egl, &conn, &surface);
    let scene = Scene::new(&gl);
    // SAFETY: GL_RENDERER is a C string of the current context, or null.
    let renderer = unsafe { (gl.glGetString)(GL_RENDERER) };
    if !renderer.is_null() {
        // SAFETY: as above.
        println!(
            "renderer: {}",
            unsafe { CStr::from_ptr(renderer) }.to_string_lossy()
        );
    }

    let mut presented = 0;
    let mut pixel = None;
    while presented < frames && !app.closed {
        scene.draw(&gl, presented);
        if presented + 1 == frames {
            // The back buffer is undefined once swapped.
            pixel = Some(scene.centre_pixel(&gl));
        }
        // Asked for before the swap, whose commit it belongs to.
        app.frame_done = false;
        let _callback = surface.frame(&qh, ());
        // SAFETY: the current surface of its display.
        let ok = unsafe { (egl.eglSwapBuffers)(window.display, window.surface) };
        egl_check(&egl, "eglSwapBuffers", ok != EGL_FALSE);
        dispatch_until(&mut queue, &mut app, "frame", |a| a.frame_done);
        presented += 1;
    }

    scene.destroy(&gl);
    window.destroy(&egl, &wayland_egl);
    toplevel.destroy();
    xdg_surface.destroy();
    surface.destroy();
    wm_base.destroy();
    queue
        .roundtrip(&mut app)
        .unwrap_or_else(|e| fail("teardown", e));
    println!("presented {} frames", presented);
    if let Some([r, g, b, a]) = pixel {
        println!("pixel: {} {} {} {}", r, g, b, a);
    }
}

impl Dispatch<wl_registry::WlRegistry, ()> for App {
    fn event(
        app: &mut Self,
        _: &wl_registry::WlRegistry,
        event: wl_registry::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        match event {
            wl_registry::Event::Global {
                name,
                interface,
                version,
            } => app.globals.push((name, interface, version)),
            wl_registry::Event::GlobalRemove { name } => app.globals.retain(|g| g.0 != name),
        }
    }
}

impl Dispatch<xdg_wm_base::XdgWmBase, ()> for App {
    fn event(
        _: &mut Self,
        wm_base: &xdg_wm_base::XdgWmBase,
        event: xdg_wm_base::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        let xdg_wm_base::Event::Ping { serial } = event;
        wm_base.pong(serial);
    }
}

impl Dispatch<xdg_surface::XdgSurface, ()> for App {
    fn event(
        app: &mut Self,
        xdg_surface: &xdg_surface::XdgSurface,
        event: xdg_surface::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        let xdg_surface::Event::Configure { serial } = event;
        xdg_surface.ack_configure(serial);
        app.configured = true;
    }
}

impl Dispatch<xdg_toplevel::XdgToplevel, ()> for App {
    fn event(
        app: &mut Self,
        _: &xdg_toplevel::XdgToplevel,
        event: xdg_toplevel::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        // The window keeps its own size whatever the compositor suggests.
        if let xdg_toplevel::Event::Close = event {
            app.closed = true;
        }
    }
}

impl Dispatch<wl_callback::WlCallback, ()> for App {
    fn event(
        app: &mut Self,
        _: &wl_callback::WlCallback,
        event: wl_callback::Event,
        _: &(),
        _: &Connection,
        _: &QueueHandle<Self>,
    ) {
        let wl_callback::Event::Done { .. } = event;
        app.frame_done = true;
    }
}

// Objects whose events the window does not need.
kestrow_client::ignore_events!(App; wl_compositor::WlCompositor, wl_surface::WlSurface);
