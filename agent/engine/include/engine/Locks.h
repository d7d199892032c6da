// The agent's process-wide render locks that the controller creates at
// launch.
//
// Lock order (take them in this order, never the other way round): the
// controller's aspect lock (AppController::changeAspect, which asks the
// renderer for its size), then the GL lock shared by all rendering
// (mGlobalGLLock, the renderer's), then mDrawLock, then a renderer's own
// lock. Nothing that holds one of the later locks may start an aspect
// change.
//
// Thread rules: any thread. Both live for the whole process (never
// destroyed, so threads still running at exit may hold them).
#pragma once

#include <mutex>

// Locked by the main thread at the end of launch and never unlocked: the
// render loop only ever tries it with a time limit, which makes the attempt
// a timer between frames.
extern std::timed_mutex& mLoopLock;

// Guards the render size request and the geometry and thumbnail changes
// against a frame that is being rendered.
extern std::mutex& mDrawLock;
