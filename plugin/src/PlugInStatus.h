// Failures inside the plug-in are thrown as four-character status codes and
// become the return value of the interface entry that was called.
// Thread rules: a value type; any thread.
#pragma once

#include <exception>

#include "dal/PlugInInterface.h"

class PlugInStatus : public std::exception {
public:
    explicit PlugInStatus(DalStatus status) : mStatus(status) {}
    DalStatus status() const { return mStatus; }
    const char* what() const noexcept override { return "plug-in status"; }

private:
    DalStatus mStatus;
};

[[noreturn]] inline void throwStatus(DalStatus status) { throw PlugInStatus(status); }
