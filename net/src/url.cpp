/*
 * Parses a URL by the WHATWG rules into a Url and writes it back as text. parse_url first cleans
 * the input, then walks it with a state machine that fills the fields; a relative reference takes
 * its missing parts from base. Hosts go through parse_host, which decides between IPv6, opaque,
 * IPv4 and domain, while path, query, fragment and credentials are percent-encoded as they are
 * stored. As the fields are kept in normal form, href mostly has to join them with their
 * separators. A host that cannot be read ends the parse with a message.
 */
#include "net/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "core/hex.hpp"

namespace quill::net {

namespace {

// Input bytes are read as 0 to 255, so -1 cannot be mistaken for one, not even for a NUL.
constexpr int k_eof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ----- percent-encode sets ----------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// The sets build on one another: special_query and path contain query, and userinfo contains path.
// fragment stands apart, as it leaves '#' alone. '%' is in none of them, so an escape already
// present such as "%41" passes through instead of becoming "%2541".
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7e) return true;
    switch (set) {
        case EncodeSet::c0_control: return false;
        case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
        case EncodeSet::path:
            return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::userinfo:
            return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

void encode_byte(unsigned char c, EncodeSet set, std::string& out) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (in_set(c, set)) {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
    } else {
        out += static_cast<char>(c);
    }
}

std::string encode(std::string_view text, EncodeSet set) {
    std::string out;
    for (unsigned char c : text) encode_byte(c, set, out);
    return out;
}

// ----- hosts -----------------------------------------------------------------

bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0a: case 0x0d: case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool forbidden_domain_char(unsigned char c) {
    return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// The standard's IPv4 number parser: decimal, "0x" hexadecimal or leading-0
// octal. Values past 2^32 are clamped (they fail later all the same).
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (radix == 16 && is_hex(c)) digit = hex_digit_value(c);
        else if (radix == 10 && is_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Keeps the multiplication from overflowing however long the text is: 2^40 times 16 still
        // fits in 64 bits, and 2^40 is above the largest limit parse_ipv4 applies, 2^32.
        if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
    }
    return value;
}

// The result is never empty, so callers may use back() at once: "" gives one empty part, and
// "a..b" gives "a", "" and "b". The parts are views into text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// One trailing dot is ignored. A true result commits parse_host to IPv4, so "foo.1" is then
// refused as a bad address instead of being kept as a domain name.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(), [](char c) { return is_hex(c); });
    return false;
}

Result<Ipv4> parse_ipv4(std::string_view text) {
    auto parts = split_dots(text);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return fail("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail("invalid IPv4 address");
    std::uint64_t value = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
    return Ipv4{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// piece is the next of the eight 16-bit slots to fill; compress is the slot just after a "::", or
// -1 while none has been seen. Pieces are stored from the left and, if there was a "::", the ones
// after it are moved to the right end afterwards.
Result<Ipv6> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : k_eof; };
    const auto bad = [] { return fail("invalid IPv6 address"); };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad();
        p += 2;
        compress = ++piece;
    }
    while (at(p) != k_eof) {
        if (piece == 8) return bad();
        if (at(p) == ':') {
            if (compress != -1) return bad();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad();
            // The hex loop has already consumed the first decimal number, so step back and read it
            // again in base 10. An embedded IPv4 address needs two slots, hence piece may be at
            // most 6.
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return bad();
            int numbers_seen = 0;
            while (at(p) != k_eof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return bad();
                }
                if (!is_digit(at(p))) return bad();
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    // A second digit after a leading 0 is refused, so "0" passes and "01" does
                    // not, unlike in ipv4_number, which reads "01" as octal.
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return bad();
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return bad();
                    ++p;
                }
                // Two decimal numbers share a slot: 192 and then 168 give 0xC0 * 0x100 + 0xA8 =
                // 0xC0A8. This relies on the slot being zero at the start.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return bad();
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == k_eof) return bad();
        } else if (at(p) != k_eof) {
            return bad();
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces after the "::" to the end, last one first, swapping zeros into their
        // place. For "1::2" the slots are 1, 0, 2, with compress 2 and piece 3, so one swap puts
        // the 2 into slot 7.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad();
    }
    Ipv6 out{};
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(address[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(address[i] & 0xff);
    }
    return out;
}

// The standard's IPv6 serialiser: the first longest run of two or more zero
// pieces becomes "::"; no embedded IPv4 form.
std::string serialize_ipv6(const Ipv6& ip) {
    std::array<unsigned, 8> pieces{};
    for (int i = 0; i < 8; ++i) pieces[i] = (unsigned{ip[2 * i]} << 8) | ip[2 * i + 1];
    // Starting best_len at 1 means a single zero piece does not qualify, and the strict comparison
    // below keeps the earlier of two equal runs.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && pieces[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // The piece before the run has already written one colon, so one more completes the
            // "::"; at the very start both are needed. 1, six zeros and 2 give "1:" + ":" + "2".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        unsigned v = pieces[i];
        do {
            hex.insert(hex.begin(), digits[v & 15]);
            v >>= 4;
        } while (v);
        out += hex;
        if (i != 7) out += ':';
    }
    return out;
}

struct Host {
    HostKind kind;
    std::string text;
    std::optional<IpAddress> ip;
};

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A label that begins with "xn--" is already encoded, and although it is plain ASCII it has to
// pass through the IDN library so that a malformed one is refused.
bool has_ace_label(std::string_view domain) {
    for (auto label : split_dots(domain))
        if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
            label[3] == '-')
            return true;
    return false;
}

Result<std::string> domain_to_ascii(const std::string& domain) {
    std::string ascii;
    if (is_ascii(domain) && !has_ace_label(domain)) {
        ascii = domain;
        for (char& c : ascii) c = lower(c);
    } else {
        char* out = nullptr;
        int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
        std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
        if (rc != IDN2_OK || !out) return fail("invalid international domain name");
        ascii = out;
        for (char& c : ascii) c = lower(c);
    }
    if (ascii.empty()) return fail("empty host");
    // Has to come after the conversion: decoded escapes and IDN mapping can both bring in
    // characters the typed text did not show, such as the slash in "a%2Fb".
    for (unsigned char c : ascii)
        if (forbidden_domain_char(c)) return fail("invalid domain character");
    return ascii;
}

Result<Host> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return fail(v6.error());
        return Host{HostKind::ipv6, "[" + serialize_ipv6(*v6) + "]", IpAddress{*v6}};
    }
    if (is_opaque) {
        for (unsigned char c : input)
            if (forbidden_host_char(c)) return fail("invalid domain character");
        return Host{HostKind::opaque, encode(input, EncodeSet::c0_control), std::nullopt};
    }
    if (input.empty()) return fail("empty host");
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return fail(ascii.error());
    // The number test works on the converted name, so digits typed as escapes are still
    // recognised: "%31.2" becomes "1.2" and then an IPv4 address. Opaque hosts return earlier, so
    // their escapes stay as typed.
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return fail(v4.error());
        return Host{HostKind::ipv4, ipv4_to_string(*v4), IpAddress{*v4}};
    }
    return Host{HostKind::domain, std::move(*ascii), std::nullopt};
}

// ----- the parser ------------------------------------------------------------

bool special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool windows_drive_letter(std::string_view s, bool normalized_only) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// "starts with a Windows drive letter" for the rest of the input at `p`.
bool starts_with_drive_letter(std::string_view in, std::size_t p) {
    if (in.size() < p + 2) return false;
    if (!windows_drive_letter(in.substr(p, 2), false)) return false;
    // A drive letter must stand alone as a segment: "C:" and "C:/x" qualify, "C:x" does not.
    if (in.size() == p + 2) return true;
    char c = in[p + 2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
bool double_dot(std::string_view s) {
    std::string l(s);
    for (char& c : l) c = lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A file path whose only segment is a drive letter is left alone, so ".." cannot climb above "C:".
// An empty path stays empty.
void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && windows_drive_letter(url.path[0], true)) return;
    if (!url.path.empty()) url.path.pop_back();
}

enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port,
    file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

std::string preprocess(std::string_view input) {
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    // Tabs and line breaks are dropped anywhere in the text, so "ht", a newline and "tp:" read as
    // "http:". The parser's states therefore do not have to handle them.
    for (std::size_t i = begin; i < end; ++i)
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
    return out;
}

void copy_authority(Url& url, const Url& base) {
    url.username = base.username;
    url.password = base.password;
    url.host_kind = base.host_kind;
    url.host = base.host;
    url.ip = base.ip;
    url.port = base.port;
}

void set_host(Url& url, Host host) {
    url.host_kind = host.kind;
    url.host = std::move(host.text);
    url.ip = host.ip;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::is_special() const { return special_scheme(scheme); }

// The parser clears a port equal to the scheme's default, so an empty port means that none was
// given or that it was the default one. The result is empty for a scheme with no known default.
std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::href_without_fragment() const {
    std::string out = scheme + ":";
    if (has_host()) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (port) out += ":" + std::to_string(*port);
    }
    if (opaque_path) {
        out += path.empty() ? std::string() : path[0];
    } else {
        // Without a host, a path that begins with an empty segment would be written as "//b" and
        // read back as a host. The added "/." prevents that: segments "" and "b" come out as
        // "/.//b".
        if (!has_host() && path.size() > 1 && path[0].empty()) out += "/.";
        for (const auto& segment : path) out += "/" + segment;
    }
    if (query) out += "?" + *query;
    return out;
}

std::string Url::href() const {
    std::string out = href_without_fragment();
    if (fragment) out += "#" + *fragment;
    return out;
}

// Each turn handles the character at p in the current state and then moves p on by one. A state
// that does --p hands the same character to the next state. The end of input is passed to the
// states as k_eof, and the loop stops only after a state has handled it without stepping back.
// base may be null; the relative states are entered only when it is not, so they use it without a
// test.
Result<Url> parse_url(std::string_view raw, const Url* base) {
    const std::string in = preprocess(raw);
    Url url;
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // The pointer may step back to -1 ("start over"), so it is signed.
    long p = 0;
    const long n = static_cast<long>(in.size());
    auto at = [&](long i) -> int { return i >= 0 && i < n ? static_cast<unsigned char>(in[i]) : k_eof; };
    auto remaining_starts = [&](char c) { return at(p + 1) == c; };

    for (;;) {
        const int c = at(p);
        switch (state) {
            case State::scheme_start:
                if (is_alpha(c)) {
                    buffer += lower(static_cast<char>(c));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p;
                }
                break;

            case State::scheme:
                if (c != k_eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
                    buffer += lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::file;
                    } else if (url.is_special() && base && base->scheme == url.scheme) {
                        state = State::special_relative_or_authority;
                    } else if (url.is_special()) {
                        state = State::special_authority_slashes;
                    } else if (remaining_starts('/')) {
                        state = State::path_or_authority;
                        ++p;
                    } else {
                        // No slash follows the colon, as in "mailto:x", so the rest up to '?' or
                        // '#' is kept as one string in path[0].
                        url.opaque_path = true;
                        url.path = {std::string()};
                        state = State::opaque_path;
                    }
                } else {
                    buffer.clear();
                    state = State::no_scheme;
                    // It was not a scheme after all, as with "a/b". The ++p at the bottom turns -1
                    // into 0, and the text is read again from its start without one.
                    p = -1;
                }
                break;

            case State::no_scheme:
                if (!base || (base->opaque_path && c != '#')) return fail("relative URL without a base");
                if (base->opaque_path && c == '#') {
                    url.scheme = base->scheme;
                    url.opaque_path = true;
                    url.path = base->path;
                    url.query = base->query;
                    url.fragment = std::string();
                    state = State::fragment;
                } else if (base->scheme != "file") {
                    state = State::relative;
                    --p;
                } else {
                    state = State::file;
                    --p;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && remaining_starts('/')) {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::relative:
                url.scheme = base->scheme;
                if (c == '/' || (url.is_special() && c == '\\')) {
                    state = State::relative_slash;
                } else {
                    // The base's parts are copied first and then trimmed by what follows: an empty
                    // reference or "#f" keeps the path and query, "?q" replaces the query, and
                    // other text drops the query and the last segment. With base path a, b the
                    // reference "c" gives a, c.
                    copy_authority(url, *base);
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::fragment;
                    } else if (c != k_eof) {
                        url.query.reset();
                        shorten_path(url);
                        state = State::path;
                        --p;
                    }
                }
                break;

            case State::relative_slash:
                if (url.is_special() && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    copy_authority(url, *base);
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_slashes:
                if (c == '/' && remaining_starts('/')) {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::special_authority_ignore_slashes;
                    --p;
                }
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // Only the last '@' ends the credentials; an earlier one turns into "%40". For
                    // "a@b@h" the first pass stores "a", the second appends "%40b", and "h" is
                    // left as the host. password_token_seen survives between passes, so what
                    // follows the first ':' goes to the password.
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (unsigned char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        encode_byte(b, EncodeSet::userinfo, password_token_seen ? url.password : url.username);
                    }
                    buffer.clear();
                } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail("empty host");
                    // What was collected since the last '@' is host and port, so go back to its
                    // first character and let the host state read it. The extra 1 offsets the ++p
                    // at the bottom: with "h:80" and p at 4, 4 - 5 + 1 is 0.
                    p -= static_cast<long>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::host:
                // Colons between brackets belong to an IPv6 address and do not start the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail("empty host");
                    auto host = parse_host(buffer, !url.is_special());
                    if (!host) return fail(host.error());
                    set_host(url, std::move(*host));
                    buffer.clear();
                    state = State::port;
                } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                    --p;
                    if (url.is_special() && buffer.empty()) return fail("empty host");
                    if (buffer.empty()) {
                        set_host(url, Host{HostKind::empty, "", std::nullopt});
                    } else {
                        auto host = parse_host(buffer, !url.is_special());
                        if (!host) return fail(host.error());
                        set_host(url, std::move(*host));
                    }
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                    // Tested after each digit, so the number stays far below the range of strtoul:
                    // "65536" fails at its last digit, while leading zeros as in "0080" are
                    // accepted.
                    if (std::strtoul(buffer.c_str(), nullptr, 10) > 65535) return fail("invalid port number");
                } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                    if (!buffer.empty()) {
                        auto port = static_cast<std::uint16_t>(std::strtoul(buffer.c_str(), nullptr, 10));
                        // Port 443 given on an https URL is dropped, so it is written the same as
                        // one without a port.
                        if (default_port(url.scheme) == port) url.port.reset();
                        else url.port = port;
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return fail("invalid port number");
                }
                break;

            case State::file:
                url.scheme = "file";
                set_host(url, Host{HostKind::empty, "", std::nullopt});
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base && base->scheme == "file") {
                    copy_authority(url, *base);
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::fragment;
                    } else if (c != k_eof) {
                        url.query.reset();
                        // A drive letter in the reference starts a new path: "file:D:/x" does not
                        // inherit the base's folders. Other text replaces the base's last segment.
                        if (!starts_with_drive_letter(in, static_cast<std::size_t>(p))) shorten_path(url);
                        else url.path.clear();
                        state = State::path;
                        --p;
                    }
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base && base->scheme == "file") {
                        copy_authority(url, *base);
                        // The base's drive carries over to a path from the root: "/x" against a
                        // base on "C:" gives "C:/x", unless the text names a drive itself.
                        if (!starts_with_drive_letter(in, static_cast<std::size_t>(p)) && !base->path.empty() &&
                            windows_drive_letter(base->path[0], true))
                            url.path.push_back(base->path[0]);
                    }
                    state = State::path;
                    --p;
                }
                break;

            case State::file_host:
                if (c == k_eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (windows_drive_letter(buffer, false)) {
                        state = State::path;  // the buffer becomes the first path segment
                    } else if (buffer.empty()) {
                        set_host(url, Host{HostKind::empty, "", std::nullopt});
                        state = State::path_start;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return fail(host.error());
                        // localhost and no host mean the same for a file URL, so both are stored
                        // as the empty host.
                        if (host->text == "localhost") host = Host{HostKind::empty, "", std::nullopt};
                        set_host(url, std::move(*host));
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::path_start:
                // Special URLs go to the path state even at the end of input, which then stores an
                // empty segment, so an https URL with just a host is written with a final "/".
                // Other schemes keep an empty path.
                if (url.is_special()) {
                    state = State::path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::fragment;
                } else if (c != k_eof) {
                    state = State::path;
                    if (c != '/') --p;
                }
                break;

            case State::path: {
                const bool slash = c == '/' || (url.is_special() && c == '\\');
                if (c == k_eof || slash || c == '?' || c == '#') {
                    // Without a slash behind it, a dot segment leaves an empty last segment, which
                    // keeps the trailing slash: "/a/b/.." becomes a and "", and is written "/a/",
                    // not "/a".
                    if (double_dot(buffer)) {
                        shorten_path(url);
                        if (!slash) url.path.emplace_back();
                    } else if (single_dot(buffer) && !slash) {
                        url.path.emplace_back();
                    } else if (!single_dot(buffer)) {
                        // Only the first segment of a file path can be a drive, and "C|" is stored
                        // as "C:" so that shorten_path recognises it later.
                        if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer, false))
                            buffer[1] = ':';
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::fragment;
                    }
                } else {
                    // Encoding leaves '%' as it is, so a dot typed as "%2e" reaches the dot tests
                    // at the end of the segment unchanged.
                    encode_byte(static_cast<unsigned char>(c), EncodeSet::path, buffer);
                }
                break;
            }

            case State::opaque_path:
                if (c == '?') {
                    url.query = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::fragment;
                } else if (c != k_eof) {
                    encode_byte(static_cast<unsigned char>(c), EncodeSet::c0_control, url.path[0]);
                }
                break;

            case State::query:
                // url.query was set by the state that led here, as url.fragment is before the
                // fragment state, so both are dereferenced without a test. Special schemes also
                // escape the apostrophe.
                if (c == '#' || c == k_eof) {
                    *url.query += encode(buffer, url.is_special() ? EncodeSet::special_query : EncodeSet::query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = std::string();
                        state = State::fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::fragment:
                if (c != k_eof) encode_byte(static_cast<unsigned char>(c), EncodeSet::fragment, *url.fragment);
                break;
        }
        if (p >= n) break;
        ++p;
    }
    return url;
}

}  // namespace quill::net
