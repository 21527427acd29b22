// Raw replies left in a file by their command: inline when small, else in
// pieces that the window reads from the file as the page asks for them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "shell/ipc_protocol.hpp"
#include "temp_folder.hpp"

namespace shell::ipc {
namespace {

constexpr std::string_view k_origin = "quill://localhost";

// A reply left in a real file: a small one goes inline, a large one to the
// page in pieces read from the file as asked, never held whole.
class IpcFileReplies : public ::testing::Test {
protected:
    quill::FileBytes file_of(const quill::Bytes& bytes) {
        path_ = folder_.path() / ("reply-" + std::to_string(count_++));
        const std::filesystem::path& path = path_;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        auto file = quill::open_file_bytes(path);
        EXPECT_TRUE(file) << file.error();
        return file ? *file : quill::FileBytes{};
    }
    quill::testing::TempFolder folder_{"quill-ipc-file"};
    std::filesystem::path path_;  // of the last file made
    int count_ = 0;
};

TEST_F(IpcFileReplies, ASmallFileGoesInlineLikeBytes) {
    for (std::size_t n : {std::size_t{0}, std::size_t{5}, k_reply_piece}) {
        const quill::Bytes bytes(n, 9);
        auto reply = reply_for(InvokeReply::ok_file(file_of(bytes)), k_origin, "");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.headers.at("content-type"), "application/octet-stream");
        EXPECT_EQ(reply.body, bytes) << n;
        EXPECT_FALSE(reply.file);
        EXPECT_FALSE(in_pieces(reply));
    }
}

TEST_F(IpcFileReplies, ASmallFileThatShrankIsAnErrorNotAShortReply) {
    auto file = file_of(quill::Bytes(10, 1));
    ASSERT_EQ(::truncate(path_.c_str(), 4), 0);
    auto reply = reply_for(InvokeReply::ok_file(file), k_origin, "");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(std::string(reply.body.begin(), reply.body.end()), R"("the reply cannot be read: the file ended early")");
}

TEST_F(IpcFileReplies, ALargeFileGoesInPiecesEachReadFromTheFile) {
    quill::Bytes body(2 * k_reply_piece + 3);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 13 + (i >> 20));
    auto reply = reply_for(InvokeReply::ok_file(file_of(body)), k_origin, "1=2");
    ASSERT_TRUE(in_pieces(reply));
    ParkedReplies parked;
    parked.park(reply);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_FALSE(reply.file);
    EXPECT_EQ(reply.headers.at("Quill-Reply"), "1:" + std::to_string(body.size()));
    EXPECT_EQ(reply.headers.at("Quill-Channels"), "1=2");

    EXPECT_FALSE(parked.take({1, 3}));  // past the last piece
    quill::Bytes joined(body.size());
    for (std::uint64_t index : {1, 2, 0}) {
        auto piece = parked.take({1, index});
        ASSERT_TRUE(piece) << index;
        ASSERT_EQ(piece->size, index == 2 ? 3 : k_reply_piece);
        std::copy_n(piece->body->data() + piece->offset, piece->size, joined.begin() + index * k_reply_piece);
        EXPECT_FALSE(parked.take({1, index})) << "a piece went out twice";
    }
    EXPECT_EQ(joined, body);
    EXPECT_EQ(parked.size(), 0u);
}

TEST_F(IpcFileReplies, APieceTheFileNoLongerHoldsIsNotAvailable) {
    auto file = file_of(quill::Bytes(k_reply_piece + 10, 4));
    auto reply = reply_for(InvokeReply::ok_file(file), k_origin, "");
    ParkedReplies parked;
    parked.park(reply);
    ASSERT_EQ(::truncate(path_.c_str(), k_reply_piece), 0);
    auto first = parked.take({1, 0});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, k_reply_piece);
    EXPECT_FALSE(parked.take({1, 1}));
    EXPECT_EQ(parked.size(), 0u);
}

}  // namespace
}  // namespace shell::ipc
