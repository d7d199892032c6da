// The software rasteriser's thread count for the agent's frames.
//
// llvmpipe starts one rasterising thread per processor unless LP_NUM_THREADS
// says otherwise, and wakes every one of them for each frame it draws; for
// the agent's frames (30 a second, at most 1280x720) those wake-ups cost more
// processor time than the pixels. The driver reads the variable once, when it
// loads (the first EGL display initialisation in the process), so the agent
// sets it at the start of main. Drivers other than llvmpipe do not read it.
//
// Thread rules: call before any other thread starts (it writes the process's
// environment) and before the first GL context is made.
#pragma once

// Rasterising threads for the agent: measured with bench/render_bench, a
// 1280x720 frame takes the least processor time with this many, and still
// renders well inside its 1/30 s.
inline constexpr int kAgentRasterizerThreads = 2;

// Sets LP_NUM_THREADS to kAgentRasterizerThreads unless the user has set it
// (to anything, empty included).
void chooseSoftwareRasterizerThreads();
