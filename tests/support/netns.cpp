/*
 * Makes and deletes Linux network namespaces with the ip tool and reads its address listings.
 * Setup commands go through must(), which turns a non-zero exit into an exception carrying the
 * command and its error text. exec() and ip() reach the namespace by name through the tool, while
 * inside() moves a thread of this process into it.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

namespace ravu2::test {

namespace {

void must(const std::vector<std::string>& argv) {
    auto r = run(argv);
    if (r.exit_code == 0) return;
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    throw std::runtime_error(command + ": " + r.err);
}

}  // namespace

TestNetns::TestNetns(const std::string& prefix) : name_(prefix + std::to_string(::getpid())) {
    must({"ip", "netns", "add", name_});
    // A throwing constructor gets no destructor call, so the namespace just added is deleted here.
    // The exit code of that delete is ignored, and the first error is the one rethrown.
    try {
        ip({"link", "set", "lo", "up"});
    } catch (...) {
        run({"ip", "netns", "del", name_});
        throw;
    }
}

TestNetns::~TestNetns() { run({"ip", "netns", "del", name_}); }

std::vector<std::string> TestNetns::exec(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return argv;
}

void TestNetns::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    must(argv);
}

void join_by_veth(const VethEnd& a, const VethEnd& b) {
    a.ns.ip({"link", "add", a.link, "type", "veth", "peer", "name", b.link, "netns", b.ns.name()});
    for (const auto* end : {&a, &b}) {
        if (!end->address.empty()) end->ns.ip({"addr", "add", end->address, "dev", end->link});
        end->ns.ip({"link", "set", end->link, "up"});
    }
}

}  // namespace ravu2::test

namespace ravu2::test {

void TestNetns::inside(const std::function<void()>& f) const {
    std::exception_ptr failure;
    // setns() moves only the calling thread, so a short-lived thread leaves the caller in its own
    // namespace. An exception leaving a thread would end the process; it is carried across the
    // join instead.
    std::thread([&] {
        try {
            const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("cannot open namespace " + name_);
            const int entered = ::setns(fd, CLONE_NEWNET);
            ::close(fd);
            if (entered != 0) throw std::runtime_error("cannot enter namespace " + name_);
            f();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
}

std::vector<std::pair<std::string, std::string>> ip_ipv4_listing(const std::vector<std::string>& argv) {
    auto r = run(argv);
    if (r.exit_code != 0) throw std::runtime_error("ip listing failed: " + r.err);
    std::vector<std::pair<std::string, std::string>> pairs;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, name, family, address;
        fields >> index >> name >> family >> address;
        if (auto at = name.find('@'); at != std::string::npos) name.resize(at);
        pairs.emplace_back(name, address.substr(0, address.find('/')));
    }
    return pairs;
}

}  // namespace ravu2::test
