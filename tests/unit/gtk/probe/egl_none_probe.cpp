// Asks EGL, through libglvnd as WebKit does, for a display and a context, and
// prints what it got, one "key value" line each; run with the vendor file
// naming the no-GL library.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main() {
  EGLDisplay d = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  std::printf("display %d\n", d != EGL_NO_DISPLAY);
  EGLint major = 0, minor = 0;
  std::printf("initialize %d %d.%d\n", eglInitialize(d, &major, &minor), major, minor);
  const char* vendor = eglQueryString(d, EGL_VENDOR);
  std::printf("vendor %s\n", vendor ? vendor : "(none)");
  eglBindAPI(EGL_OPENGL_ES_API);
  const EGLint want[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig configs[8];
  EGLint count = -1;
  std::printf("choose %d %d\n", eglChooseConfig(d, want, configs, 8, &count), count);
  const EGLint gles2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext c = eglCreateContext(d, nullptr, EGL_NO_CONTEXT, gles2);
  std::printf("context %d 0x%x\n", c != EGL_NO_CONTEXT, eglGetError());
  std::printf("release %d\n", eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
  std::printf("terminate %d\n", eglTerminate(d));
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  std::printf("llvm %d\n", text.str().find("libLLVM") != std::string::npos);
  std::printf("mesa %d\n", text.str().find("libEGL_mesa") != std::string::npos);
  return 0;
}
