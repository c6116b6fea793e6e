#pragma once
// An engine that the client reaches only through its pid file.

#include "app/app.hpp"

namespace ravu2::platform {

class PrivilegedRuntime {
public:
    virtual ~PrivilegedRuntime() = default;
    // The recorded pid is alive and is this installation's engine.
    virtual bool is_running(App& app) = 0;
    // Graceful stop, then a hard one; clears the pid file once the engine is gone.
    virtual Task<Status> stop(App& app) = 0;
};

}  // namespace ravu2::platform
