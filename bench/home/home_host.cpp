// Runs the home server for the fan-out benchmark in a process of its own,
// so that its CPU use can be read apart from the load's: starts it on a port
// the system chooses, prints {"port":P,"token":T} on one line and serves
// until standard input closes.
#include <unistd.h>

#include <cstdio>

#include "home_server/home_server.hpp"

int main() {
    quill::home_server::HomeServerState state;
    auto info = quill::home_server::start_home_server(state, 0);
    if (!info) {
        std::fprintf(stderr, "home_host: %s\n", info.error().c_str());
        return 1;
    }
    std::printf("{\"port\":%u,\"token\":\"%s\"}\n", static_cast<unsigned>(*info->port), info->token->c_str());
    std::fflush(stdout);
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    quill::home_server::stop_home_server(state);
    return 0;
}
