// The agent's scripting controller: the scripting objects on the session
// bus, over the controller's picture properties, its cameras and the
// settings window's hardware rows (none without a display).
//
// Thread rules: main thread, from the controller's wake-up
// (AppController::Options::makeScriptingController).
#pragma once

#include <memory>

#include "engine/AppController.h"

class AgentDisplay;

// display: null when the agent runs headless; it outlives the controller.
std::unique_ptr<controller::InterfaceController> makeAgentScripting(AppController& app, const AgentDisplay* display);
