// The process-wide render locks.
#include "engine/Locks.h"

// Leaked on purpose: a lock that the main thread holds for ever must not be
// destroyed at exit, and threads still running then may be inside either.
std::timed_mutex& mLoopLock = *new std::timed_mutex;
std::mutex& mDrawLock = *new std::mutex;
