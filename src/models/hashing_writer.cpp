#include "models/hashing_writer.hpp"

#include <algorithm>

#include "core/private_files.hpp"
#include "core/threads.hpp"

namespace quill::models {

HashingWriter::HashingWriter(int fd, Sha256& sha, Threading threading) : fd_(fd), sha_(sha) {
    if (threading == Threading::inline_work) return;
    filling_.reserve(k_buffer_bytes);
    try {
        thread_ = spawn_named("models-dl-write", [this] { run(); });
    } catch (const std::system_error&) {
        // No thread to be had: put() hashes and writes the bytes itself.
    }
}

HashingWriter::~HashingWriter() {
    if (!thread_.joinable()) return;
    (void)finish();
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::error_code HashingWriter::put(std::string_view bytes) {
    if (!thread_.joinable()) {
        if (!inline_error_) inline_error_ = consume(bytes);
        return inline_error_;
    }
    std::unique_lock lock(mutex_);
    while (!bytes.empty() && !error_) {
        if (filling_.size() == k_buffer_bytes) {
            // The thread may be asleep with buffers waiting that it was never
            // told of: wake it before waiting for it to make room.
            changed_.notify_all();
            changed_.wait(lock, [&] { return waiting_.size() < k_waiting_buffers || error_; });
            if (error_) break;
            waiting_.push_back(std::move(filling_));
            if (!spare_.empty()) {
                filling_ = std::move(spare_.back());
                spare_.pop_back();
            } else {
                filling_ = std::string();
                filling_.reserve(k_buffer_bytes);
            }
        }
        const std::size_t take = std::min(bytes.size(), k_buffer_bytes - filling_.size());
        filling_.append(bytes.data(), take);
        bytes.remove_prefix(take);
    }
    const std::error_code error = error_;
    lock.unlock();
    changed_.notify_all();
    return error;
}

std::error_code HashingWriter::finish() {
    if (!thread_.joinable()) return inline_error_;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return (waiting_.empty() && filling_.empty() && !busy_) || error_; });
    // After a failure the thread drops what is left; wait for it to let go.
    changed_.wait(lock, [&] { return !busy_; });
    return error_;
}

std::error_code HashingWriter::consume(std::string_view bytes) {
    sha_.update(bytes.data(), bytes.size());
    if (auto written = write_all(fd_, bytes.data(), bytes.size()); !written) return written.error();
    return {};
}

void HashingWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || !waiting_.empty() || !filling_.empty(); });
        std::string buffer;
        if (!waiting_.empty()) {
            buffer = std::move(waiting_.front());
            waiting_.pop_front();
        } else if (!filling_.empty()) {
            // Nothing full is waiting: the bytes so far go now.
            buffer = std::move(filling_);
            filling_ = spare_.empty() ? std::string() : std::move(spare_.back());
            if (!spare_.empty()) spare_.pop_back();
        } else {
            return;  // stopped, and nothing is left
        }
        busy_ = true;
        const bool failed_before = static_cast<bool>(error_);
        lock.unlock();
        // After a failed write nothing more is written: the file stays a
        // prefix of what was put.
        const std::error_code e = failed_before ? std::error_code() : consume(buffer);
        buffer.clear();
        lock.lock();
        busy_ = false;
        if (e) error_ = e;
        spare_.push_back(std::move(buffer));
        changed_.notify_all();
    }
}

}  // namespace quill::models
