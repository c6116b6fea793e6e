#pragma once
// The way lower modules ask the program to end (a banned account, the smoke
// run's end). Implemented by `Application`, which runs the exit handler: the
// graceful stop, then the end of the process. Tests use the recording fake in
// tests/support/fake_host.hpp.

namespace ravu2 {

class ExitRequester {
public:
    virtual ~ExitRequester() = default;
    // Asks for the end of the program; returns at once, the exit runs on its own.
    virtual void request_exit(int code) = 0;
};

}  // namespace ravu2
