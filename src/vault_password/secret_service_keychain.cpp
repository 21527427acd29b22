/*
 * Keeps one password in the desktop's Secret Service through libsecret, filed under a service name
 * and an account name. Reading, storing and clearing follow the same path: open a service proxy,
 * build the attribute table from the two names given to the constructor, make one blocking
 * libsecret call, and turn a GError into a failed result. What the C library hands over goes into
 * a unique_ptr with the matching release function, so early returns release it too. A missing
 * entry and an unreadable one are kept apart: the first is an empty optional, the second an error.
 */
#include "vault_password/secret_service_keychain.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace quill::vault_password {

namespace {

// The nullptr name ends the attribute list. With SECRET_SCHEMA_NONE a search matches the schema's
// name as well as the attributes, so renaming the schema or an attribute would leave entries
// already stored unfound.
const SecretSchema k_schema = {
    "com.quillmark.screenapp.VaultPassword",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using error_ptr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using service_ptr = std::unique_ptr<SecretService, ObjectUnref>;

struct HashUnref {
    void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
using attributes_ptr = std::unique_ptr<GHashTable, HashUnref>;

// A search hands over the list and a reference to each item in it; freeing the list cells alone
// would leave the items alive.
struct ItemsFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using items_ptr = std::unique_ptr<GList, ItemsFree>;

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using value_ptr = std::unique_ptr<SecretValue, ValueUnref>;

std::string message_of(GError* error, std::string_view otherwise) {
    return error && error->message ? std::string(error->message) : std::string(otherwise);
}

// A proxy of its own for every call, never the shared one: the shared proxy
// keeps items' locked state from when it first saw them, and the entry is to
// be read as it is now.
Result<service_ptr> open_service() {
    GError* raw = nullptr;
    service_ptr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &raw));
    // Taken over before the test below, so the error is freed whichever way the function ends.
    error_ptr error(raw);
    if (!service) return fail(message_of(error.get(), "the Secret Service cannot be reached"));
    return service;
}

// The caller owns the returned table and must unref it. The closing nullptr ends the variadic list
// of names and values.
GHashTable* attributes_of(const std::string& service, const std::string& account) {
    return secret_attributes_build(&k_schema, "service", service.c_str(), "account", account.c_str(), nullptr);
}

}  // namespace

std::string vault_keychain_service(std::string_view app_identifier) {
    return std::string(app_identifier) + ".vault";
}

SecretServiceKeychain::SecretServiceKeychain(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {}

Result<std::optional<std::string>> SecretServiceKeychain::get_password() {
    auto service = open_service();
    if (!service) return fail(std::move(service.error()));
    attributes_ptr attributes(attributes_of(service_, account_));
    // Search instead of a plain lookup: a lookup answers "nothing" for an
    // entry in a locked collection, which would look like a first run.
    GError* raw = nullptr;
    items_ptr items(secret_service_search_sync(
        service->get(), &k_schema, attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &raw));
    error_ptr error(raw);
    // A search without matches also returns a null list, so only the error tells a failure from an
    // absent entry.
    if (error) return fail(message_of(error.get(), "the Secret Service search failed"));

    // An entry whose secret cannot be loaded counts as locked too.
    bool unreadable = false;
    // The first readable match wins. With a locked entry followed by a readable one, the loop sets
    // the mark, goes on and returns the second one's password; the mark matters only when no entry
    // could be read.
    for (GList* l = items.get(); l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        value_ptr value(secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item));
        if (!value) {
            unreadable = true;
            continue;
        }
        gsize size = 0;
        const gchar* bytes = secret_value_get(value.get(), &size);
        // Built from pointer and length, so a zero byte inside the password does not cut it short.
        return std::optional<std::string>(std::string(bytes, size));
    }
    if (unreadable) return fail("the keyring that holds the vault password is locked");
    return std::optional<std::string>();
}

Status SecretServiceKeychain::set_password(std::string_view password) {
    auto service = open_service();
    if (!service) return fail(std::move(service.error()));
    attributes_ptr attributes(attributes_of(service_, account_));
    // The length is passed because a string_view need not end in a zero byte.
    value_ptr value(secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    GError* raw = nullptr;
    const gboolean stored = secret_service_store_sync(service->get(), &k_schema, attributes.get(),
                                                      SECRET_COLLECTION_DEFAULT, "Quillmark vault password",
                                                      value.get(), nullptr, &raw);
    error_ptr error(raw);
    if (!stored) return fail(message_of(error.get(), "the Secret Service did not store the password"));
    return {};
}

Status SecretServiceKeychain::clear_password() {
    auto service = open_service();
    if (!service) return fail(std::move(service.error()));
    attributes_ptr attributes(attributes_of(service_, account_));
    GError* raw = nullptr;
    // The returned gboolean is not used: it is also false when nothing matched, and clearing an
    // absent password counts as success here. Only an error is a failure.
    secret_service_clear_sync(service->get(), &k_schema, attributes.get(), nullptr, &raw);
    error_ptr error(raw);
    if (error) return fail(message_of(error.get(), "the Secret Service did not remove the password"));
    return {};
}

}  // namespace quill::vault_password
