// The OpenGL declarations every user of gl:: includes: the desktop GL
// headers with prototypes for every core entry point up to 4.5 (exported by
// the vendor-neutral libOpenGL). Extension-only entry points (the EXT
// framebuffer-object names, for instance) are not exported; use their core
// equivalents, which take the same enumerants.
#pragma once

#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/gl.h>
#include <GL/glext.h>
