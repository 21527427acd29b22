/*
 * Builds the page's content security policy as a map from directive name to allowed sources. Each
 * call returns a fresh Csp, put together from literals and from the host and scheme constants
 * above the function. Some directives hold a List with one source per element, others a single
 * string in which spaces separate the sources, so an addition has to follow the form its directive
 * already uses.
 */
#include "app_config/content_policy.hpp"

namespace quill::app_config {
namespace {

using List = std::vector<std::string>;

// The maker's own hosts. The staging API host is the build's one name for it
// (cmake/maker_hosts.cmake), which the HTTP scope of the permission data
// uses as well.
constexpr const char* k_database = "https://db.quillmark.app";
// The wss forms of this host and of the database host are written out in connect-src, so a change
// of either constant has to be repeated there.
constexpr const char* k_api = "https://api.quillmark.app";
// The compiler joins adjacent string literals, so the macro must expand to a quoted host name
// without a scheme. This line and the next then differ only in the scheme they put before it.
constexpr const char* k_staging_api = "https://" QUILLMARK_STAGING_API_HOST;
constexpr const char* k_staging_api_socket = "wss://" QUILLMARK_STAGING_API_HOST;
constexpr const char* k_site = "https://quillmark.app";

// The shell's page scheme in its three forms.
constexpr const char* k_scheme_only = "quill:";
constexpr const char* k_origin = "quill://localhost";
constexpr const char* k_http_origin = "http://quill.localhost";
constexpr const char* k_https_origin = "https://quill.localhost";

}  // namespace

shell::Csp content_security_policy() {
    shell::Csp csp;
    // Governs fetch, XMLHttpRequest, WebSocket and similar connections. A URL needs to match only
    // one entry, so their order has no effect. The "*" does not stand for schemes such as blob:,
    // which is why the local and custom schemes have entries of their own.
    csp["connect-src"] = {List{
        "*",
        "ipc:",
        "http://ipc.localhost",
        "'self'",
        k_scheme_only,
        "blob:",
        "https:",
        "http:",
        "wss:",
        "ws:",
        k_origin,
        "asset:",
        "http://asset.localhost",
        "https://asset.localhost",
        "quillstream:",
        "http://quillstream.localhost",
        "https://quillstream.localhost",
        k_database,
        k_api,
        "https://overpass-api.de",
        "https://api.trello.com",
        "https://nominatim.openstreetmap.org",
        k_staging_api,
        "wss://db.quillmark.app",
        "wss://api.quillmark.app",
        k_staging_api_socket,
        "http://10.0.2.2:54321",
        "http://127.0.0.1:54321",
        "http://localhost:54321",
        "ws://10.0.2.2:54321",
        "ws://127.0.0.1:54321",
        "ws://localhost:54321",
        "ws://*:47470",
        "stun:stun.l.google.com:19302",
        "stun:stun1.l.google.com:19302",
        "stun:stun2.l.google.com:19302",
        "stun:stun3.l.google.com:19302",
        "stun:stun4.l.google.com:19302",
        "stun:stun.cloudflare.com:3478",
        "stun:stun.cloudflare.com:53",
        "turn:turn.cloudflare.com:3478",
        "turn:turn.cloudflare.com:53",
        "turn:turn.cloudflare.com:80",
        "turns:turn.cloudflare.com:5349",
        "turns:turn.cloudflare.com:443",
        "https://generativelanguage.googleapis.com",
        "https://api.openai.com",
        "https://api.anthropic.com",
        "https://api.x.ai",
        "https://api.moonshot.ai",
        "https://openrouter.ai",
        "https://api.deepinfra.com",
        "https://api.together.xyz",
        "https://tokenhub.tencentcloud.com",
        "https://*:11434",
        "http://localhost:11434",
        "http://localhost:1234",
        "http://127.0.0.1:1234",
        "https://api.meshy.ai",
        "https://assets.meshy.ai",
        "https://api.elevenlabs.io",
        "https://api.cartesia.ai",
        "https://api.tripo3d.ai",
        "https://api.replicate.com",
        "https://replicate.delivery",
        "https://quillmark-storyboard.hf.space",
        "https://api.fish.audio",
        "https://apis.viggle.ai",
        "https://*.viggle.ai",
        "https://api.dev.runwayml.com",
        "https://d2a8quillmark.cloudfront.net",
        "https://runway-task-artifacts.s3.amazonaws.com",
        "https://runway-task-artifacts.s3.us-east-1.amazonaws.com",
        "https://queue.fal.run",
        "https://rest.alpha.fal.ai",
        "https://*.fal.media",
        "https://fal.media",
        "https://*:8188",
        "http://*:8188",
        "http://localhost:8188",
        "http://127.0.0.1:8188",
        "ws://*:8188",
        "ws://localhost:8188",
        "ws://127.0.0.1:8188",
        "http://localhost",
    }};
    // Fallback for fetch directives that get no entry here, such as object-src and manifest-src. A
    // directive that is set replaces this one and does not add to it, so each of them repeats
    // 'self'.
    csp["default-src"] = {std::string("'self'")};
    // Forms post only to the application's own pages: a page script cannot
    // send what the user typed to another address by submitting a form.
    csp["form-action"] = {std::string("'self'")};
    csp["font-src"] = {List{"'self'", k_origin, k_http_origin, k_https_origin, "data:"}};
    // There is no wildcard here, so a site to be shown in a frame needs its own entry.
    csp["frame-src"] = {
        List{"'self'", k_origin, k_http_origin, k_https_origin, "blob:", k_database, k_api, k_staging_api, k_site}};
    // "*" does not match data: or blob: URLs, so both are named. media-src below has the same
    // sources except data:, so a sound given as a data URL does not match it.
    csp["img-src"] = {List{"*", "'self'", k_origin, k_http_origin, k_https_origin, "blob:", "data:", "https:", "asset:",
                           "http://asset.localhost", "https://asset.localhost", "quillstream:",
                           "http://quillstream.localhost", "https://quillstream.localhost"}};
    csp["media-src"] = {List{"*", "'self'", k_origin, k_http_origin, k_https_origin, "blob:", "https:", "asset:",
                             "http://asset.localhost", "https://asset.localhost", "quillstream:",
                             "http://quillstream.localhost", "https://quillstream.localhost"}};
    // The literal must end in a space, or the origin would fuse with the keyword before it.
    // 'wasm-unsafe-eval' lets WebAssembly compile without also allowing JavaScript's eval.
    csp["script-src"] = {std::string("'self' 'wasm-unsafe-eval' ") + k_origin};
    // Browsers ignore 'unsafe-inline' once the same directive also holds a nonce or a hash, so
    // adding either here would block inline styles that lack it.
    csp["style-src"] = {std::string("'self' 'unsafe-inline'")};
    // Lets workers start from script text held in a blob. Without this entry workers would fall
    // back to script-src, which does not list blob:.
    csp["worker-src"] = {std::string("'self' blob:")};
    return csp;
}

}  // namespace quill::app_config
