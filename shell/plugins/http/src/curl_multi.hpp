// One libcurl multi handle driven by the async runtime: curl's sockets and
// its timer are watched by Boost.Asio on a strand of the runtime's executor,
// so every transfer of the plugin shares the executor's threads and no
// thread waits per request.
//
// Every curl call on a transfer that belongs to this multi handle (adding,
// removing, pausing, resuming) must run on the strand: post() gets there.
// Completion callbacks run on the strand too.
//
// Thread-safe: post() may be called from any thread. Destroying the driver
// removes every transfer still attached without calling its completion.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace shell::plugins::http {

class CurlMulti {
public:
    explicit CurlMulti(boost::asio::io_context& io);
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    // Runs `task` on the strand.
    void post(std::function<void()> task);

    // Strand only. Starts `easy`; `done` gets curl's result once it ends.
    // Fails (false) when curl refuses the handle.
    bool add(CURL* easy, std::function<void(CURLcode)> done);
    // Strand only. Detaches `easy` without calling its completion.
    void remove(CURL* easy);
    // Strand only. Lets a transfer that paused its body go on.
    void resume(CURL* easy);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace shell::plugins::http
