// Counting a loopback node's consumers where the driver sends no
// client-usage event (v4l2loopback before 0.13, Debian 12's among them):
// the processes, other than this one, that hold the node open, read from
// the fd folders under a proc root ("/proc" outside tests). Only
// processes whose fd folders this user may read are seen, which are the
// user's own applications, the ones the camera serves.
//
// An open is not yet a stream: a program that lists cameras opens the node
// for a moment, and counts for that moment.
//
// Thread rules: pure functions over the file system; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace cameratool {

// The node's own path with links resolved (a node named by one of its
// links is held open under its real name).
std::string canonicalNodePath(const std::string& node);

// Processes under procRoot other than ownPid with an fd open on node
// (canonical path).
std::uint32_t countNodeOpeners(const std::string& procRoot, const std::string& node, pid_t ownPid);

}  // namespace cameratool
