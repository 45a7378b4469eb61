/*
 * Turns a request target into a Request: make_request accepts only origin-form targets, splits
 * path from query at the first '?', decodes the path strictly with decode_path and the query
 * leniently with parse_query, then moves in headers and body. Path decoding rejects bad escapes,
 * NUL bytes and non-UTF-8 results. Form decoding keeps bad escapes as written and repairs bad
 * bytes through replace_bad_utf8. Both checks rely on utf8_sequence. Header and query lookups
 * return the first matching pair.
 */
#include "tevik/http/request.hpp"

#include <cstdint>
#include <stdexcept>

namespace tevik::http {

namespace {

// Value of one hex digit in either case, or -1, which callers test to reject or keep an escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence at `pos`, or 0 (overlong forms, surrogates and
// code points above U+10FFFF are not well formed).
std::size_t utf8_sequence(std::string_view text, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return 1;
    std::size_t size;
    // The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and code
    // points past U+10FFFF (F4); e.g. E0 80 80 fails because 0x80 < 0xA0.
    unsigned char low = 0x80, high = 0xBF; // bounds of the second byte
    // C0 and C1 would only start overlong two-byte forms, so two-byte leads begin at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed, and none of its missing bytes are
    // read.
    if (pos + size > text.size()) return 0;
    if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
    for (std::size_t i = 2; i < size; ++i)
        if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
    return size;
}

bool is_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto size = utf8_sequence(text, pos);
        if (size == 0) return false;
        pos += size;
    }
    return true;
}

std::string replace_bad_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto size = utf8_sequence(text, pos);
        // A malformed byte is replaced alone and scanning resumes at the next byte; e.g. C3 41
        // becomes U+FFFD followed by "A".
        if (size == 0) {
            out += "\xEF\xBF\xBD";
            ++pos;
        } else {
            out.append(text, pos, size);
            pos += size;
        }
    }
    return out;
}

std::string decode_form(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // '+' becomes a blank only in form decoding; decode_path keeps it.
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // Escapes can yield any byte, so UTF-8 is repaired only after all are decoded, letting %C3%A9
    // join into one character.
    return replace_bad_utf8(out);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

// Case folding is ASCII only: bytes at or above 0x80 must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool is_token(std::string_view text) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    if (text.empty()) return false;
    for (const char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Keys compare exactly, with case; of repeated keys the first wins.
std::optional<std::string> Request::query(std::string_view name) const {
    for (const auto& [key, value] : query_items)
        if (key == name) return value;
    return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

Application& Request::app() const {
    if (!app_) throw std::logic_error("the request is not served by an application");
    return *app_;
}

std::optional<Request> make_request(std::string method, std::string target, Headers headers, std::string body) {
    Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    std::string_view text = request.target;
    // Only origin-form targets pass, so absolute-form and "*" targets yield none.
    if (text.empty() || text.front() != '/') return std::nullopt;
    const auto question = text.find('?');
    auto path = decode_path(text.substr(0, question));
    if (!path) return std::nullopt;
    request.path = std::move(*path);
    if (question != std::string_view::npos) {
        // A target ending in '?' gives an empty query string and no items.
        request.query_string = std::string(text.substr(question + 1));
        request.query_items = parse_query(request.query_string);
    }
    request.headers = std::move(headers);
    request.body = std::move(body);
    return request;
}

std::optional<std::string> decode_path(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            // A truncated escape such as a trailing "%4" rejects the whole path, unlike in
            // decode_form.
            if (i + 2 >= raw.size()) return std::nullopt;
            const int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Checked after decoding, so a literal NUL and %00 are both refused.
        if (c == '\0') return std::nullopt;
        out += c;
    }
    // Judged on the decoded bytes: %C3%A9 passes, a lone %C3 fails.
    if (!is_utf8(out)) return std::nullopt;
    return out;
}

Headers parse_query(std::string_view query) {
    Headers items;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pairs from "&&" or a leading or trailing '&' are skipped rather than stored with
        // empty keys.
        if (pair.empty()) continue;
        // Split at the first '=', so "a=b=c" gives key "a" and value "b=c".
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos)
            items.emplace_back(decode_form(pair), std::string());
        else
            items.emplace_back(decode_form(pair.substr(0, eq)), decode_form(pair.substr(eq + 1)));
    }
    return items;
}

} // namespace tevik::http
