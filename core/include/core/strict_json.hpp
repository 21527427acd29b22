// Strict JSON for input from the page and from peers.
//
// parse_strict refuses a key repeated within one object, and values nested
// deeper than k_max_json_depth. decode<T> turns a
// value into T and reports a mismatch in the reader's own words:
//   invalid type: string "x", expected u32
//   invalid value: integer `-1`, expected u32
//   missing field `modelFile`
//   invalid length 3, expected struct GenerateRequest with 10 elements
// Unsigned integers refuse fractions, negatives and values wider than the
// field. Records describe their members once, by camelCase key, for both
// directions:
//
//   struct ChatMessage {
//       std::string role, content;
//       static constexpr std::string_view json_name = "ChatMessage";
//       static constexpr auto json_fields = std::make_tuple(
//           quill::json::field("role", &ChatMessage::role),
//           quill::json::field("content", &ChatMessage::content));
//   };
//
// A record also takes the array form (its members in field order) when it
// declares `static constexpr bool json_array_form = true;`, and refuses
// members it does not know with `json_deny_unknown = true`. A member of type
// std::optional<U> is none when absent or null.
//
// An enumeration travels as the name of its value once it names them:
//
//   enum class ImportMode { copy, reference };
//   template <>
//   inline constexpr auto quill::json::enum_names<ImportMode> =
//       quill::json::names_of<ImportMode>({{ImportMode::copy, "copy"}, {ImportMode::reference, "reference"}});
//
// Any other text fails with "unknown variant `x`, expected one of `copy`,
// `reference`"; a value that is no string with the reader's type error.
//
// Replies are ordered_json, so members keep their declared order.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/result.hpp"

namespace quill::json {

using Json = nlohmann::ordered_json;

// Arrays and objects inside one another that parse_strict takes: writing,
// copying and comparing a value recurse once per level, so a deeper one
// would run them out of stack.
inline constexpr std::size_t k_max_json_depth = 512;

// Parses one JSON text; refuses repeated keys ("duplicate key `k`"), values
// nested deeper than k_max_json_depth ("JSON nested deeper than 512 levels"),
// trailing bytes and malformed text (the parser's message).
Result<Json> parse_strict(std::string_view text);

// How a value is named in a mismatch: `string "x"`, "integer `5`", "map", ...
std::string describe_found(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);

// ----- record descriptions -------------------------------------------------

enum class Missing { refuse, keep_default };

template <class C, class M>
struct Field {
    std::string_view key;
    M C::*member;
    Missing missing = Missing::refuse;
    bool omit_none = false;  // encode: leave the member out when none
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
    return {key, member};
}
// A member that keeps the record's default value when absent.
template <class C, class M>
constexpr Field<C, M> field_or_default(std::string_view key, M C::*member) {
    return {key, member, Missing::keep_default};
}
// An optional member that encode() leaves out when none.
template <class C, class M>
constexpr Field<C, M> field_omit_none(std::string_view key, M C::*member) {
    return {key, member, Missing::refuse, true};
}

template <class T>
concept Record = requires { T::json_fields; };

// ----- named enumerations ----------------------------------------------------

template <class E>
struct EnumName {
    E value;
    std::string_view name;
};

// Specialised for each enumeration that travels by name.
template <class E>
inline constexpr std::nullptr_t enum_names = nullptr;

template <class E, std::size_t N>
constexpr std::array<EnumName<E>, N> names_of(const EnumName<E> (&names)[N]) {
    return std::to_array(names);
}

template <class E>
concept NamedEnum = std::is_enum_v<E> && !std::is_same_v<std::remove_cv_t<decltype(enum_names<E>)>, std::nullptr_t>;

// The name of `value` (the first one named when it has none).
template <NamedEnum E>
constexpr std::string_view enum_name(E value) {
    for (const auto& n : enum_names<E>)
        if (n.value == value) return n.name;
    return enum_names<E>[0].name;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

template <class T>
Result<T> decode(const Json& value);

namespace detail {

template <class U>
Result<U> decode_unsigned(const Json& v, std::string_view name) {
    constexpr std::uint64_t max = std::numeric_limits<U>::max();
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
        return static_cast<U>(n);
    }
    if (v.is_number_integer()) {
        // Values built in C++ hold non-negative numbers as signed integers.
        const auto n = v.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<U>(n);
        return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
    }
    return fail(invalid_type(v, name));
}

template <class I>
Result<I> decode_signed(const Json& v, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
            return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
        return static_cast<I>(n);
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max())
            return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
        return static_cast<I>(n);
    }
    return fail(invalid_type(v, name));
}

template <class T>
constexpr std::string_view expected_name() {
    if constexpr (std::is_same_v<T, std::string>) return "a string";
    else if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_floating_point_v<T>) return "f64";
    else return "a value";
}

template <class T>
Result<T> decode_record(const Json& v);

template <NamedEnum E>
Result<E> decode_enum(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    const auto& text = v.get_ref<const std::string&>();
    for (const auto& n : enum_names<E>)
        if (n.name == text) return n.value;
    std::string expected;
    for (const auto& n : enum_names<E>) expected += (expected.empty() ? "`" : ", `") + std::string(n.name) + "`";
    return fail("unknown variant `" + text + "`, expected one of " + expected);
}

}  // namespace detail

template <class T>
Result<T> decode(const Json& v) {
    if constexpr (std::is_same_v<T, Json>) {
        return v;
    } else if constexpr (is_optional_v<T>) {
        using U = typename T::value_type;
        if (v.is_null()) return T{};
        auto inner = decode<U>(v);
        if (!inner) return fail(std::move(inner.error()));
        return T{std::move(*inner)};
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return fail(invalid_type(v, "a string"));
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
        return v.get<bool>();
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return detail::decode_unsigned<T>(v, detail::expected_name<T>());
    } else if constexpr (std::is_integral_v<T>) {
        return detail::decode_signed<T>(v, detail::expected_name<T>());
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) return fail(invalid_type(v, "f64"));
        return v.get<T>();
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
        T out;
        out.reserve(v.size());
        for (const auto& e : v) {
            auto item = decode<typename T::value_type>(e);
            if (!item) return fail(std::move(item.error()));
            out.push_back(std::move(*item));
        }
        return out;
    } else if constexpr (is_string_map<T>::value) {
        if (!v.is_object()) return fail(invalid_type(v, "a map"));
        T out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto item = decode<typename T::mapped_type>(it.value());
            if (!item) return fail(std::move(item.error()));
            out.emplace(it.key(), std::move(*item));
        }
        return out;
    } else if constexpr (NamedEnum<T>) {
        return detail::decode_enum<T>(v);
    } else if constexpr (Record<T>) {
        return detail::decode_record<T>(v);
    } else {
        static_assert(sizeof(T) == 0, "no JSON decoder for this type");
    }
}

namespace detail {

template <class T>
std::string_view record_name() {
    if constexpr (requires { T::json_name; }) return T::json_name;
    else return "record";
}

template <class T>
Result<T> decode_record(const Json& v) {
    constexpr auto& fields = T::json_fields;
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    T out{};
    std::string error;

    if (v.is_array()) {
        constexpr bool array_form = [] {
            if constexpr (requires { T::json_array_form; }) return T::json_array_form;
            else return false;
        }();
        if (!array_form) return fail(invalid_type(v, "struct " + std::string(record_name<T>())));
        if (v.size() != count)
            return fail("invalid length " + std::to_string(v.size()) + ", expected struct " +
                        std::string(record_name<T>()) + " with " + std::to_string(count) + " elements");
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fd) {
                    if (!error.empty()) return;
                    using M = std::remove_cvref_t<decltype(out.*(fd.member))>;
                    auto r = decode<M>(v[i++]);
                    if (!r) error = std::move(r.error());
                    else out.*(fd.member) = std::move(*r);
                };
                (one(f), ...);
            },
            fields);
        if (!error.empty()) return fail(std::move(error));
        return out;
    }

    if (!v.is_object()) return fail(invalid_type(v, "struct " + std::string(record_name<T>())));

    if constexpr (requires { T::json_deny_unknown; }) {
        if (T::json_deny_unknown) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                bool known = false;
                std::string expected;
                std::apply(
                    [&](const auto&... f) {
                        ((known = known || f.key == it.key(),
                          expected += (expected.empty() ? "`" : ", `") + std::string(f.key) + "`"),
                         ...);
                    },
                    fields);
                if (!known) return fail("unknown field `" + it.key() + "`, expected one of " + expected);
            }
        }
    }

    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fd) {
                if (!error.empty()) return;
                using M = std::remove_cvref_t<decltype(out.*(fd.member))>;
                auto it = v.find(std::string(fd.key));
                if (it == v.end()) {
                    if constexpr (is_optional_v<M>) return;
                    if (fd.missing == Missing::keep_default) return;
                    error = "missing field `" + std::string(fd.key) + "`";
                    return;
                }
                auto r = decode<M>(*it);
                if (!r) error = std::move(r.error());
                else out.*(fd.member) = std::move(*r);
            };
            (one(f), ...);
        },
        fields);
    if (!error.empty()) return fail(std::move(error));
    return out;
}

}  // namespace detail

// ----- encoding --------------------------------------------------------------

template <class T>
Json encode(const T& value) {
    if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (is_optional_v<T>) {
        return value ? encode(*value) : Json(nullptr);
    } else if constexpr (is_vector<T>::value) {
        Json out = Json::array();
        for (const auto& e : value) out.push_back(encode(e));
        return out;
    } else if constexpr (is_string_map<T>::value) {
        Json out = Json::object();
        for (const auto& [k, e] : value) out[k] = encode(e);
        return out;
    } else if constexpr (NamedEnum<T>) {
        return Json(enum_name(value));
    } else if constexpr (Record<T>) {
        Json out = Json::object();
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fd) {
                    using M = std::remove_cvref_t<decltype(value.*(fd.member))>;
                    if constexpr (is_optional_v<M>) {
                        if (fd.omit_none && !(value.*(fd.member))) return;
                    }
                    out[std::string(fd.key)] = encode(value.*(fd.member));
                };
                (one(f), ...);
            },
            T::json_fields);
        return out;
    } else {
        return Json(value);
    }
}

}  // namespace quill::json
