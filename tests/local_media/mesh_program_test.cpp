// 3D from a picture through a fake `quillmark-trellis`.
#include <gmock/gmock.h>

#include "core/strict_json.hpp"
#include "local_media/mesh_program.hpp"
#include "media_fixture.hpp"

namespace quill::testing {
namespace {

// Runs the mesh generator against a shell script that takes the helper's place. A test starts from
// base(), alters some fields and hands the JSON to generate(), which decodes it, runs the helper
// and returns the output bytes or an error; argv_of() and ran() then tell what the fake was given.
// SetUp() calls its parent first because the program and the model file are added to what the
// parent prepares.
class MeshProgramTest : public MediaFixture {
protected:
    void SetUp() override {
        MediaFixture::SetUp();
        // Four known bytes, so a result equal to "glTF" shows that the contents of the output file
        // came back.
        write_program("quillmark-trellis", "printf 'glTF' > \"$out\"");
        add_model_files("trellis-2", {"model.safetensors"});
    }
    json::Json base() const {
        return {{"model", "trellis-2"}, {"family", "trellis"}, {"files", {"model.safetensors"}},
                {"picture", png_base64()}, {"resolution", 1024}};
    }
    Result<Bytes> generate(const json::Json& j) {
        auto request = json::decode<local_media::MeshRequest>(j);
        // The prefix keeps a mistake in a test's own JSON from passing for a refusal by the
        // generator, since errors are compared whole.
        if (!request) return fail("decode: " + request.error());
        return local_media::generate_mesh_with_helper(*app_, *state_, *request,
                                         std::make_shared<shell::testing::RecordingChannel>(1), std::nullopt);
    }
    std::string wd(const std::string& f) const { return (work_dir() / f).string(); }
};

TEST_F(MeshProgramTest, GoldenCommandLines) {
    auto request = base();
    request["faces"] = 200'000;
    request["texture"] = true;
    auto r = generate(request);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::string(r->begin(), r->end()), "glTF");
    const std::vector<std::string> expected{"--image", wd("picture.png"), "--output", wd("out.glb"), "--models",
                                            model_dir("trellis-2").string(), "--model", "trellis", "--res", "1024",
                                            "--webp", "off", "--require-gpu", "--faces", "200000"};
    EXPECT_EQ(argv_of("quillmark-trellis"), expected);

    request = base();
    request["family"] = "pixal3d";
    request["resolution"] = 512;
    request["seed"] = 7;
    // False is what adds --no-texture; true in the first request and a missing field both add
    // nothing.
    request["texture"] = false;
    // The picture's type decides the file name: PNG data became picture.png above, JPEG data
    // becomes picture.jpg here.
    request["picture"] = jpeg_base64();
    ASSERT_TRUE(generate(request));
    const std::vector<std::string> second{"--image", wd("picture.jpg"), "--output", wd("out.glb"), "--models",
                                          model_dir("trellis-2").string(), "--model", "pixal3d", "--res", "512",
                                          "--webp", "off", "--require-gpu", "--seed", "7", "--no-texture"};
    EXPECT_EQ(argv_of("quillmark-trellis"), second);
}

TEST_F(MeshProgramTest, RefusedRequests) {
    struct Case {
        std::function<void(json::Json&)> change;
        std::string message;
    };
    // 999 and 2,000,001 each lie one step outside the allowed range of faces, so a bound that
    // moves by one shows up here.
    const Case cases[] = {
        {[](json::Json& r) { r["resolution"] = 768; }, "resolution must be 512 or 1024"},
        {[](json::Json& r) { r["faces"] = 999; }, "faces must be between 1,000 and 2,000,000"},
        {[](json::Json& r) { r["faces"] = 2'000'001; }, "faces must be between 1,000 and 2,000,000"},
        {[](json::Json& r) { r["picture"] = encode_base64(std::string("GIF89a------", 12)); },
         "pictures must be PNG, JPEG or WebP"},
        {[](json::Json& r) { r["files"] = {"gone.safetensors"}; }, "this model isn't fully downloaded yet (Settings → AI)"},
    };
    for (const auto& c : cases) {
        auto request = base();
        c.change(request);
        auto r = generate(request);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), c.message);
        EXPECT_FALSE(ran("quillmark-trellis"));
        EXPECT_FALSE(fs::exists(work_dir())) << "removed again: " << c.message;
    }
}

TEST_F(MeshProgramTest, NoOutputAndNotBuilt) {
    // The fake exits with 0 but writes no file. A good exit status alone is therefore not success,
    // and the message still quotes it.
    write_program("quillmark-trellis", "echo working");
    auto r = generate(base());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the generator stopped (exit 0)");
    // The marker on stderr outranks a written output file and a clean exit, and gives the same
    // error as an absent program below.
    write_program("quillmark-trellis", "printf 'glTF' > \"$out\"; echo 'quillmark media helper: not built' >&2");
    r = generate(base());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), local_media::k_mesh_not_built);
    fs::remove(bin() / "quillmark-trellis");
    r = generate(base());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), local_media::k_mesh_not_built);
}

TEST_F(MeshProgramTest, AnEmptyFileListPassesAndSeedIsOnlyPassedWhenGiven) {
    auto request = base();
    request["files"] = json::Json::array();
    ASSERT_TRUE(generate(request));
    const auto args = argv_of("quillmark-trellis");
    EXPECT_EQ(std::find(args.begin(), args.end(), "--seed"), args.end());
    EXPECT_EQ(std::find(args.begin(), args.end(), "--no-texture"), args.end());
    EXPECT_EQ(std::find(args.begin(), args.end(), "--faces"), args.end());
}

}  // namespace
}  // namespace quill::testing
