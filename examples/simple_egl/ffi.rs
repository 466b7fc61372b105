//! libEGL.so.1, libGLESv2.so.2 and libwayland-egl.so.1, loaded at run time: the functions
//! and constants that simple_egl uses, declared from the Khronos and wayland-egl C APIs.

use std::ffi::{c_char, c_int, c_uint, c_void, CStr, CString};

pub type EGLDisplay = *mut c_void;
pub type EGLConfig = *mut c_void;
pub type EGLContext = *mut c_void;
pub type EGLSurface = *mut c_void;
pub type EGLint = i32;
pub type EGLenum = c_uint;
pub type EGLBoolean = c_uint;

pub const EGL_FALSE: EGLBoolean = 0;
pub const EGL_SUCCESS: EGLint = 0x3000;
pub const EGL_ALPHA_SIZE: EGLint = 0x3021;
pub const EGL_BLUE_SIZE: EGLint = 0x3022;
pub const EGL_GREEN_SIZE: EGLint = 0x3023;
pub const EGL_RED_SIZE: EGLint = 0x3024;
pub const EGL_SURFACE_TYPE: EGLint = 0x3033;
pub const EGL_NONE: EGLint = 0x3038;
pub const EGL_RENDERABLE_TYPE: EGLint = 0x3040;
pub const EGL_VENDOR: EGLint = 0x3053;
pub const EGL_EXTENSIONS: EGLint = 0x3055;
pub const EGL_CONTEXT_CLIENT_VERSION: EGLint = 0x3098;
pub const EGL_WINDOW_BIT: EGLint = 0x0004;
pub const EGL_OPENGL_ES2_BIT: EGLint = 0x0004;
pub const EGL_OPENGL_ES_API: EGLenum = 0x30A0;
/// `EGL_PLATFORM_WAYLAND_KHR`, the same value as `EGL_PLATFORM_WAYLAND_EXT`.
pub const EGL_PLATFORM_WAYLAND_KHR: EGLenum = 0x31D8;

/// The name of an `eglGetError` code.
pub fn egl_error_name(code: EGLint) -> &'static str {
    const NAMES: [&str; 15] = [
        "EGL_SUCCESS",
        "EGL_NOT_INITIALIZED",
        "EGL_BAD_ACCESS",
        "EGL_BAD_ALLOC",
        "EGL_BAD_ATTRIBUTE",
        "EGL_BAD_CONFIG",
        "EGL_BAD_CONTEXT",
        "EGL_BAD_CURRENT_SURFACE",
        "EGL_BAD_DISPLAY",
        "EGL_BAD_MATCH",
        "EGL_BAD_NATIVE_PIXMAP",
        "EGL_BAD_NATIVE_WINDOW",
        "EGL_BAD_PARAMETER",
        "EGL_BAD_SURFACE",
        "EGL_CONTEXT_LOST",
    ];
    usize::try_from(code - EGL_SUCCESS)
        .ok()
        .and_then(|i| NAMES.get(i))
        .copied()
        .unwrap_or("an unknown EGL error")
}

pub type GLuint = c_uint;
pub type GLint = c_int;
pub type GLenum = c_uint;
pub type GLsizei = c_int;
pub type GLfloat = f32;

pub const GL_COLOR_BUFFER_BIT: GLenum = 0x4000;
pub const GL_TRIANGLES: GLenum = 0x0004;
pub const GL_UNSIGNED_BYTE: GLenum = 0x1401;
pub const GL_FLOAT: GLenum = 0x1406;
pub const GL_RGBA: GLenum = 0x1908;
pub const GL_RENDERER: GLenum = 0x1F01;
pub const GL_FRAGMENT_SHADER: GLenum = 0x8B30;
pub const GL_VERTEX_SHADER: GLenum = 0x8B31;
pub const GL_COMPILE_STATUS: GLenum = 0x8B81;
pub const GL_LINK_STATUS: GLenum = 0x8B82;
pub const GL_NO_ERROR: GLenum = 0;

/// `struct wl_egl_window`, opaque.
#[repr(C)]
pub struct wl_egl_window {
    _private: [u8; 0],
}

const RTLD_NOW: c_int = 2;

extern "C" {
    fn dlopen(filename: *const c_char, flags: c_int) -> *mut c_void;
    fn dlsym(handle: *mut c_void, symbol: *const c_char) -> *mut c_void;
    fn dlerror() -> *const c_char;
}

/// A library, opened for the life of the process.
struct Library {
    soname: &'static str,
    handle: *mut c_void,
}

impl Library {
    fn open(soname: &'static str) -> Result<Library, String> {
        let name = CString::new(soname).expect("sonames hold no NUL");
        // SAFETY: dlopen with a C string; the handle is never closed.
        let handle = unsafe { dlopen(name.as_ptr(), RTLD_NOW) };
        if handle.is_null() {
            return Err(format!("cannot load {}: {}", soname, last_dl_error()));
        }
        Ok(Library { soname, handle })
    }

    fn symbol(&self, name: &str) -> Result<*mut c_void, String> {
        let cname = CString::new(name).expect("symbol names hold no NUL");
        // SAFETY: a handle from dlopen and a C string.
        let f = unsafe { dlsym(self.handle, cname.as_ptr()) };
        if f.is_null() {
            return Err(format!("{} has no function {}", self.soname, name));
        }
        Ok(f)
    }
}

fn last_dl_error() -> String {
    // SAFETY: dlerror gives null or a C string of the thread's last failure.
    let why = unsafe { dlerror() };
    if why.is_null() {
        "not found".to_owned()
    } else {
        // SAFETY: as above.
        unsafe { CStr::from_ptr(why) }
            .to_string_lossy()
            .into_owned()
    }
}

/// A struct of the functions of one library, each with its C prototype, and its loader.
macro_rules! library {
    ($(#[$doc:meta])* $api:ident = $soname:literal {
        $(fn $name:ident($($arg:ty),*) $(-> $ret:ty)?;)*
    }) => {
        $(#[$doc])*
        #[allow(non_snake_case)]
        pub struct $api {
            $(pub $name: unsafe extern "C" fn($($arg),*) $(-> $ret)?,)*
        }

        impl $api {
            pub fn load() -> Result<$api, String> {
                let library = Library::open($soname)?;
                Ok($api {
                    // SAFETY: each field's type is the C prototype of the function named.
                    $($name: unsafe {
                        std::mem::transmute::<*mut c_void, unsafe extern "C" fn($($arg),*) $(-> $ret)?>(
                            library.symbol(stringify!($name))?,
                        )
                    },)*
                })
            }
        }
    };
}

library! {
    /// EGL 1.4; what the program takes of EGL 1.5 and its extensions is looked up by
    /// [`Egl::platform_display`].
    Egl = "libEGL.so.1" {
        fn eglGetError() -> EGLint;
        fn eglGetProcAddress(*const c_char) -> *mut c_void;
        fn eglGetDisplay(*mut c_void) -> EGLDisplay;
        fn eglInitialize(EGLDisplay, *mut EGLint, *mut EGLint) -> EGLBoolean;
        fn eglTerminate(EGLDisplay) -> EGLBoolean;
        fn eglQueryString(EGLDisplay, EGLint) -> *const c_char;
        fn eglBindAPI(EGLenum) -> EGLBoolean;
        fn eglChooseConfig(EGLDisplay, *const EGLint, *mut EGLConfig, EGLint, *mut EGLint) -> EGLBoolean;
        fn eglCreateContext(EGLDisplay, EGLConfig, EGLContext, *const EGLint) -> EGLContext;
        fn eglDestroyContext(EGLDisplay, EGLContext) -> EGLBoolean;
        fn eglCreateWindowSurface(EGLDisplay, EGLConfig, *mut c_void, *const EGLint) -> EGLSurface;
        fn eglDestroySurface(EGLDisplay, EGLSurface) -> EGLBoolean;
        fn eglMakeCurrent(EGLDisplay, EGLSurface, EGLSurface, EGLContext) -> EGLBoolean;
        fn eglSwapInterval(EGLDisplay, EGLint) -> EGLBoolean;
        fn eglSwapBuffers(EGLDisplay, EGLSurface) -> EGLBoolean;
        fn eglReleaseThread() -> EGLBoolean;
    }
}

/// `eglGetPlatformDisplay` (EGL 1.5) or `eglGetPlatformDisplayEXT`: a platform, its native
/// display, attributes.
type GetPlatformDisplay = unsafe extern "C" fn(EGLenum, *mut c_void, *const isize) -> EGLDisplay;
type GetPlatformDisplayExt =
    unsafe extern "C" fn(EGLenum, *mut c_void, *const EGLint) -> EGLDisplay;

impl Egl {
    /// The EGL display of a `wl_display`: through the Wayland platform when the library
    /// has it (EGL 1.5, or the client extension `EGL_EXT_platform_wayland`), else through
    /// `eglGetDisplay`, which Mesa takes for a Wayland display when it sees one. Gives
    /// the display and the call that made it.
    pub fn platform_display(&self, wl_display: *mut c_void) -> (EGLDisplay, &'static str) {
        let client_extensions = self.string(std::ptr::null_mut(), EGL_EXTENSIONS);
        let has = |name: &str| client_extensions.split(' ').any(|e| e == name);
        // SAFETY: the looked-up functions have these prototypes; the display is live.
        unsafe {
            let f = (self.eglGetProcAddress)(c"eglGetPlatformDisplay".as_ptr());
            if !f.is_null() && has("EGL_KHR_platform_wayland") {
                let f = std::mem::transmute::<*mut c_void, GetPlatformDisplay>(f);
                let attributes = [EGL_NONE as isize];
                return (
                    f(EGL_PLATFORM_WAYLAND_KHR, wl_display, attributes.as_ptr()),
                    "eglGetPlatformDisplay",
                );
            }
            let f = (self.eglGetProcAddress)(c"eglGetPlatformDisplayEXT".as_ptr());
            if !f.is_null() && has("EGL_EXT_platform_wayland") {
                let f = std::mem::transmute::<*mut c_void, GetPlatformDisplayExt>(f);
                return (
                    f(EGL_PLATFORM_WAYLAND_KHR, wl_display, std::ptr::null()),
                    "eglGetPlatformDisplayEXT",
                );
            }
            ((self.eglGetDisplay)(wl_display), "eglGetDisplay")
        }
    }

    /// `eglQueryString`, empty when it fails.
    pub fn string(&self, display: EGLDisplay, name: EGLint) -> String {
        // SAFETY: a display of this library, or none for the client extensions.
        let s = unsafe { (self.eglQueryString)(display, name) };
        if s.is_null() {
            // Clears the error that a failed query of the client extensions leaves.
            // SAFETY: no arguments.
            unsafe { (self.eglGetError)() };
            return String::new();
        }
        // SAFETY: EGL gives a C string that lives as long as the display.
        unsafe { CStr::from_ptr(s) }.to_string_lossy().into_owned()
    }
}

library! {
    /// The OpenGL ES 2.0 functions the scene needs.
    Gles = "libGLESv2.so.2" {
        fn glGetError() -> GLenum;
        fn glGetString(GLenum) -> *const c_char;
        fn glViewport(GLint, GLint, GLsizei, GLsizei);
        fn glClearColor(GLfloat, GLfloat, GLfloat, GLfloat);
        fn glClear(GLenum);
        fn glCreateShader(GLenum) -> GLuint;
        fn glShaderSource(GLuint, GLsizei, *const *const c_char, *const GLint);
        fn glCompileShader(GLuint);
        fn glGetShaderiv(GLuint, GLenum, *mut GLint);
        fn glGetShaderInfoLog(GLuint, GLsizei, *mut GLsizei, *mut c_char);
        fn glDeleteShader(GLuint);
        fn glCreateProgram() -> GLuint;
        fn glAttachShader(GLuint, GLuint);
        fn glBindAttribLocation(GLuint, GLuint, *const c_char);
        fn glLinkProgram(GLuint);
        fn glGetProgramiv(GLuint, GLenum, *mut GLint);
        fn glGetProgramInfoLog(GLuint, GLsizei, *mut GLsizei, *mut c_char);
        fn glUseProgram(GLuint);
        fn glDeleteProgram(GLuint);
        fn glGetUniformLocation(GLuint, *const c_char) -> GLint;
        fn glUniform1f(GLint, GLfloat);
        fn glUniform4f(GLint, GLfloat, GLfloat, GLfloat, GLfloat);
        fn glVertexAttribPointer(GLuint, GLint, GLenum, u8, GLsizei, *const c_void);
        fn glEnableVertexAttribArray(GLuint);
        fn glDrawArrays(GLenum, GLint, GLsizei);
        fn glReadPixels(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, *mut c_void);
    }
}

library! {
    /// The bridge from a `wl_surface` to an EGL window.
    WaylandEgl = "libwayland-egl.so.1" {
        fn wl_egl_window_create(*mut c_void, c_int, c_int) -> *mut wl_egl_window;
        fn wl_egl_window_destroy(*mut wl_egl_window);
    }
}
