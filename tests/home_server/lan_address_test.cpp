// The LAN address probe inside network namespaces the test makes: one with
// no route, one whose default route runs over a veth pair with a private
// address. Connecting a UDP socket sends nothing, so nothing reaches the
// other end. Needs root (ip netns).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "child_run.hpp"
#include "home_server/home_server.hpp"

namespace quill::testing {
namespace {

struct Netns {
    explicit Netns(std::string n) : name(std::move(n)) {
        run_child({"ip", "netns", "del", name});
        ok = run_child({"ip", "netns", "add", name}).exit_code == 0;
    }
    ~Netns() { run_child({"ip", "netns", "del", name}); }
    bool ip(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"ip", "-n", name};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = run_child(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.exit_code == 0;
    }
    std::string name;
    bool ok = false;
};

// The probe run on a thread that entered the namespace (network namespaces
// are per thread).
std::optional<std::string> probe_in(const Netns& ns) {
    std::optional<std::string> found;
    bool entered = false;
    std::thread t([&] {
        const int fd = ::open(("/run/netns/" + ns.name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered) found = home_server::lan_ipv4_address();
    });
    t.join();
    EXPECT_TRUE(entered) << "setns failed";
    return found;
}

TEST(HomeLanAddress, NoRouteGivesNoneAndAVethRouteGivesItsAddress) {
    if (::geteuid() != 0) GTEST_FAIL() << "this test makes network namespaces and needs root";
    const std::string tag = std::to_string(::getpid());
    Netns bare("qm-home-bare-" + tag);
    ASSERT_TRUE(bare.ok);
    ASSERT_TRUE(bare.ip({"link", "set", "lo", "up"}));
    EXPECT_EQ(probe_in(bare), std::nullopt);  // only loopback: no route towards the probe address

    Netns lan("qm-home-lan-" + tag);
    Netns peer("qm-home-peer-" + tag);
    ASSERT_TRUE(lan.ok && peer.ok);
    const std::string a = "qmh" + tag.substr(tag.size() > 6 ? tag.size() - 6 : 0) + "a";
    const std::string b = "qmh" + tag.substr(tag.size() > 6 ? tag.size() - 6 : 0) + "b";
    ASSERT_TRUE(lan.ip({"link", "add", a, "type", "veth", "peer", "name", b, "netns", peer.name}));
    ASSERT_TRUE(lan.ip({"addr", "add", "10.77.3.2/24", "dev", a}));
    ASSERT_TRUE(lan.ip({"link", "set", a, "up"}));
    ASSERT_TRUE(lan.ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(peer.ip({"link", "set", b, "up"}));
    ASSERT_TRUE(lan.ip({"route", "add", "default", "via", "10.77.3.1"}));
    EXPECT_EQ(probe_in(lan), "10.77.3.2");
}

}  // namespace
}  // namespace quill::testing
