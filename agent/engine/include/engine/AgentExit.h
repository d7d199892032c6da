// AgentExit: how the agent process ends once threads of its own run.
//
// The render thread and the frame server's threads are never joined, so the
// process ends with std::_Exit rather than unwinding under them. Before
// that, what must not outlive it (socket files, frame surfaces) is removed
// and what must (the log, and the defaults when given) is written out.
//
// Thread rules: any thread.
#pragma once

namespace foundation {
class UserDefaults;
}

// defaults: the domain to write out, or null to leave the file as it is.
[[noreturn]] void endAgentProcess(int status, foundation::UserDefaults* defaults);
