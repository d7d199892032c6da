// The agent's process-wide render locks that the controller creates at
// launch.
//
// Lock order (take them in this order, never the other way round): the GL
// lock shared by all rendering (mGlobalGLLock, the renderer's), then
// mDrawLock, then a renderer's own lock.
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
