#pragma once
// Network namespaces a test makes for its traffic, so the machine's own
// namespace never gets a test address or a test link. Needs root.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ravu2::test {

// A network namespace with its loopback up, named `prefix` and this process's
// id; deleted with every link in it when the value goes (stop the programs
// started inside it first). Throws with `ip`'s complaint when it cannot be made.
class TestNetns {
public:
    explicit TestNetns(const std::string& prefix);
    ~TestNetns();
    TestNetns(const TestNetns&) = delete;
    TestNetns& operator=(const TestNetns&) = delete;
    const std::string& name() const { return name_; }
    // `argv` run inside the namespace ("ip netns exec <name> ...").
    std::vector<std::string> exec(std::vector<std::string> argv = {}) const;
    // `ip <args>` inside the namespace; throws with its complaint when it fails.
    void ip(const std::vector<std::string>& args) const;
    // Calls `f` on a thread of its own that has entered the namespace (sockets it
    // opens, e.g. for the kernel's address list, are the namespace's); throws
    // when the namespace cannot be entered.
    void inside(const std::function<void()>& f) const;

private:
    std::string name_;
};

// One end of a veth pair: its namespace, its link name there and the address
// it gets ("10.0.0.1/24"; none when empty).
struct VethEnd {
    const TestNetns& ns;
    std::string link;
    std::string address;
};

// A veth pair made directly inside the two namespaces, both ends up.
void join_by_veth(const VethEnd& a, const VethEnd& b);

// The (device, address) pairs of an `ip -4 -o addr show ...` run: the device
// without its "@peer", the address without its prefix length. Throws when `ip` fails.
std::vector<std::pair<std::string, std::string>> ip_ipv4_listing(const std::vector<std::string>& argv);

}  // namespace ravu2::test
