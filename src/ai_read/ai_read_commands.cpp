#include "ai_read/ai_read_commands.hpp"

#include <exception>

#include "ai_read/ai_read_path.hpp"
#include "ai_read/approved_read.hpp"
#include "ai_read/consent.hpp"
#include "ai_read/consent_texts.hpp"
#include "core/oneshot.hpp"
#include "core/runtime.hpp"
#include "file_scope/file_scope.hpp"
#include "file_scope/scope_keys.hpp"

namespace quill::ai_read {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_refused = "the AI may not read that file";

// Runs the read as its own job on the blocking pool and waits for it; a job
// that ends abnormally becomes "the read stopped: <what>".
Result<Bytes> read_in_pool(std::function<Result<Bytes>()> work) {
    auto [tx, rx] = oneshot<Result<Bytes>>();
    auto sender = std::make_shared<OneshotSender<Result<Bytes>>>(std::move(tx));
    Runtime::global().spawn_blocking([work = std::move(work), sender] {
        try {
            sender->send(work());
        } catch (const std::exception& e) {
            sender->send(fail(std::string("the read stopped: ") + e.what()));
        } catch (...) {
            sender->send(fail("the read stopped: the task ended abnormally"));
        }
    });
    auto result = rx.recv();
    if (!result) return fail("the read stopped: the task was dropped");
    return std::move(*result);
}

// Runs `hook` when there is one.
void run(const std::function<void()>& hook) {
    if (hook) hook();
}

}  // namespace

bool is_off_limits_to_ai(shell::AppHandle& app, std::string_view path) {
    if (file_scope::is_off_limits_to_page(app, path)) return true;
    const file_scope::OffLimitsFolders folders = file_scope::off_limits_folders(app);
    return file_scope::is_off_limits_folder(folders, file_scope::normalize_scope_path(path, folders.options.backslashes,
                                                              folders.options.lower_case));
}

Result<Bytes> ai_read(shell::AppHandle& app, const AiReadEnv& env, std::string_view path,
                      std::optional<std::string_view> locale) {
    auto checked = check_ai_read_path(path);
    if (!checked) return fail(std::move(checked.error()));
    const fs::path requested(*checked);
    std::error_code ec;
    const fs::path approved = fs::canonical(requested, ec);
    if (ec) return fail(read_error(ec));
    // An AI that a document can steer must never reach the application's
    // own secrets or the user's keys, however quickly "Allow" is pressed.
    if (is_off_limits_to_ai(app, *checked) || is_off_limits_to_ai(app, approved.native())) return fail(std::string(k_refused));

    const ConsentLock::Guard turn = consent_dialog_lock().acquire();
    // The file the dialog names, held from now on: whatever is swapped in
    // at the path later, only this one can be read.
    auto handle = open_approved(approved);
    if (!handle) return fail(std::move(handle.error()));
    const fs::path held_at = handle_path(handle->get());
    if (held_at.empty() || is_off_limits_to_ai(app, held_at.native())) return fail(std::string(k_refused));

    const ConsentTexts texts = consent_texts(locale);
    shell::MessageDialogOptions options;
    options.title = texts.title;
    options.parent = env.window;
    options.message = texts.body + "\n\n" + quote_path_for_dialog(approved.native());
    options.ok_label = texts.allow;
    options.cancel_label = texts.deny;
    if (!ask_consent(app.dialogs(), *env.clock, options)) return fail("declined");
    run(env.hooks.after_approval);

    auto bytes = read_in_pool([&]() -> Result<Bytes> {
        return read_approved_file(requested, approved, handle->get(), env.hooks.before_open);
    });
    run(env.hooks.after_read);
    return bytes;
}

}  // namespace quill::ai_read

namespace quill::commands {

CommandResult ai_read_file(CommandCall& call) {
    auto path = call.arg<std::string>("path");
    if (!path) return fail(std::move(path.error()));
    auto locale = call.arg<std::optional<std::string>>("locale");
    if (!locale) return fail(std::move(locale.error()));
    const std::optional<std::string_view> tag = *locale ? std::optional<std::string_view>(**locale) : std::nullopt;
    ai_read::AiReadEnv env;
    env.window = call.webview_label();
    return reply_from(ai_read::ai_read(call.app(), env, *path, tag));
}

}  // namespace quill::commands
