// An EGL vendor for libglvnd with a display and nothing to draw with: it
// initialises, reports no configs and makes no contexts. The front end's web
// process paints in software but will not start without an EGL display, and
// the only real vendor here (Mesa) brings LLVM into the process to give one:
// some 16 MB and a tenth of a second at start-up for a page that never uses
// GL. WebGL there answers null, as on a machine without a GPU driver.
//
// Loaded by libglvnd through a vendor file naming this library; see
// gtk_shell.cpp for when the shell points a process at it.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <glvnd/libeglabi.h>

#include <cstring>

namespace {

int display_object;
EGLDisplay const kDisplay = static_cast<EGLDisplay>(&display_object);
thread_local EGLint last_error = EGL_SUCCESS;

// The platforms WebKit and GDK may ask for; every one gets the same display.
constexpr const char* kPlatforms =
    "EGL_KHR_platform_x11 EGL_EXT_platform_x11 EGL_MESA_platform_surfaceless EGL_KHR_platform_gbm "
    "EGL_MESA_platform_gbm EGL_KHR_platform_wayland EGL_EXT_platform_wayland EGL_EXT_platform_device";
constexpr const char* kClientExtensions =
    "EGL_EXT_client_extensions EGL_EXT_platform_base EGL_KHR_client_get_all_proc_addresses "
    "EGL_KHR_platform_x11 EGL_EXT_platform_x11 EGL_MESA_platform_surfaceless EGL_KHR_platform_gbm "
    "EGL_MESA_platform_gbm EGL_KHR_platform_wayland EGL_EXT_platform_wayland EGL_EXT_platform_device";

EGLBoolean fail(EGLint error) {
  last_error = error;
  return EGL_FALSE;
}

EGLBoolean ok() {
  last_error = EGL_SUCCESS;
  return EGL_TRUE;
}

bool ours(EGLDisplay d) { return d == kDisplay; }

EGLDisplay get_platform_display(EGLenum, void*, const EGLAttrib*) { return kDisplay; }
EGLBoolean supports_api(EGLenum api) { return api == EGL_OPENGL_ES_API || api == EGL_OPENGL_API; }
const char* vendor_string(int name) { return name == __EGL_VENDOR_STRING_PLATFORM_EXTENSIONS ? kPlatforms : nullptr; }

EGLBoolean initialize(EGLDisplay d, EGLint* major, EGLint* minor) {
  if (!ours(d)) return fail(EGL_BAD_DISPLAY);
  if (major) *major = 1;
  if (minor) *minor = 5;
  return ok();
}

EGLBoolean terminate(EGLDisplay d) { return ours(d) ? ok() : fail(EGL_BAD_DISPLAY); }

const char* query_string(EGLDisplay d, EGLint name) {
  if (d == EGL_NO_DISPLAY) {
    if (name == EGL_EXTENSIONS) return kClientExtensions;
    last_error = EGL_BAD_DISPLAY;
    return nullptr;
  }
  if (!ours(d)) {
    last_error = EGL_BAD_DISPLAY;
    return nullptr;
  }
  last_error = EGL_SUCCESS;
  switch (name) {
    case EGL_VENDOR: return "Vireolan (no GL)";
    case EGL_VERSION: return "1.5";
    case EGL_EXTENSIONS: return "";
    case EGL_CLIENT_APIS: return "OpenGL_ES OpenGL";
  }
  last_error = EGL_BAD_PARAMETER;
  return nullptr;
}

EGLBoolean no_configs(EGLint* count) {
  if (!count) return fail(EGL_BAD_PARAMETER);
  *count = 0;
  return ok();
}

EGLBoolean get_configs(EGLDisplay d, EGLConfig*, EGLint, EGLint* count) {
  return ours(d) ? no_configs(count) : fail(EGL_BAD_DISPLAY);
}

EGLBoolean choose_config(EGLDisplay d, const EGLint*, EGLConfig*, EGLint, EGLint* count) {
  return ours(d) ? no_configs(count) : fail(EGL_BAD_DISPLAY);
}

EGLBoolean get_config_attrib(EGLDisplay, EGLConfig, EGLint, EGLint*) { return fail(EGL_BAD_CONFIG); }

EGLContext create_context(EGLDisplay, EGLConfig, EGLContext, const EGLint*) {
  last_error = EGL_BAD_CONFIG;
  return EGL_NO_CONTEXT;
}

EGLBoolean make_current(EGLDisplay, EGLSurface draw, EGLSurface read, EGLContext c) {
  // Releasing is all there is to do: nothing can be made current.
  return c == EGL_NO_CONTEXT && draw == EGL_NO_SURFACE && read == EGL_NO_SURFACE ? ok() : fail(EGL_BAD_CONTEXT);
}

EGLint get_error() {
  EGLint e = last_error;
  last_error = EGL_SUCCESS;
  return e;
}

EGLBoolean bind_api(EGLenum api) { return supports_api(api) ? ok() : fail(EGL_BAD_PARAMETER); }
EGLBoolean release_thread() { return ok(); }

EGLSurface create_window_surface(EGLDisplay, EGLConfig, EGLNativeWindowType, const EGLint*) {
  last_error = EGL_BAD_CONFIG;
  return EGL_NO_SURFACE;
}
EGLSurface create_pbuffer_surface(EGLDisplay, EGLConfig, const EGLint*) {
  last_error = EGL_BAD_CONFIG;
  return EGL_NO_SURFACE;
}
EGLSurface create_pixmap_surface(EGLDisplay, EGLConfig, EGLNativePixmapType, const EGLint*) {
  last_error = EGL_BAD_CONFIG;
  return EGL_NO_SURFACE;
}
EGLSurface create_platform_surface(EGLDisplay, EGLConfig, void*, const EGLAttrib*) {
  last_error = EGL_BAD_CONFIG;
  return EGL_NO_SURFACE;
}
// Contexts, surfaces, images and syncs never exist here, so every call on one
// fails. Null reads as EGL_FALSE, EGL_NO_IMAGE and the like alike.
void* no_such_object() {
  last_error = EGL_BAD_PARAMETER;
  return nullptr;
}

void* proc_address(const char* name) {
  struct Entry {
    const char* name;
    void* fn;
  };
  static const Entry kEntries[] = {
      {"eglInitialize", reinterpret_cast<void*>(initialize)},
      {"eglTerminate", reinterpret_cast<void*>(terminate)},
      {"eglQueryString", reinterpret_cast<void*>(query_string)},
      {"eglGetConfigs", reinterpret_cast<void*>(get_configs)},
      {"eglChooseConfig", reinterpret_cast<void*>(choose_config)},
      {"eglGetConfigAttrib", reinterpret_cast<void*>(get_config_attrib)},
      {"eglCreateContext", reinterpret_cast<void*>(create_context)},
      {"eglMakeCurrent", reinterpret_cast<void*>(make_current)},
      {"eglGetError", reinterpret_cast<void*>(get_error)},
      {"eglBindAPI", reinterpret_cast<void*>(bind_api)},
      {"eglReleaseThread", reinterpret_cast<void*>(release_thread)},
      {"eglCreateWindowSurface", reinterpret_cast<void*>(create_window_surface)},
      {"eglCreatePbufferSurface", reinterpret_cast<void*>(create_pbuffer_surface)},
      {"eglCreatePixmapSurface", reinterpret_cast<void*>(create_pixmap_surface)},
      {"eglCreatePlatformWindowSurface", reinterpret_cast<void*>(create_platform_surface)},
      {"eglCreatePlatformPixmapSurface", reinterpret_cast<void*>(create_platform_surface)},
  };
  for (const auto& e : kEntries)
    if (std::strcmp(e.name, name) == 0) return e.fn;
  // The rest of EGL 1.5 acts on objects this vendor never hands out.
  if (std::strncmp(name, "egl", 3) == 0) return reinterpret_cast<void*>(no_such_object);
  return nullptr;
}

void* dispatch_address(const char*) { return nullptr; }
void set_dispatch_index(const char*, int) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) EGLBoolean __egl_Main(uint32_t version, const __EGLapiExports*,
                                                                        __EGLvendorInfo*, __EGLapiImports* imports) {
  if (EGL_VENDOR_ABI_GET_MAJOR_VERSION(version) != EGL_VENDOR_ABI_MAJOR_VERSION) return EGL_FALSE;
  std::memset(imports, 0, sizeof *imports);
  imports->getPlatformDisplay = get_platform_display;
  imports->getSupportsAPI = supports_api;
  imports->getVendorString = vendor_string;
  imports->getProcAddress = proc_address;
  imports->getDispatchAddress = dispatch_address;
  imports->setDispatchIndex = set_dispatch_index;
  return EGL_TRUE;
}
