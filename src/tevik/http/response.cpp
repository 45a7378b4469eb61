/*
 * Builds Response values and the header texts they need. The in-memory factories fill status,
 * content type, headers and body. The shared-body overload keeps the caller's buffer in place of
 * body, and the file factories only record a path, and possibly an opened descriptor, for the
 * server to stream later. redirect and content_disposition make header values that cannot carry
 * raw control bytes: the first percent-encodes, the second falls back from a bare token to a
 * quoted ASCII name plus a percent-encoded UTF-8 filename*. guess_type maps a lower-cased
 * extension to a media type.
 */
#include "tevik/http/response.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tevik/py/textfile.hpp"

namespace tevik::http {

namespace {

// Upper-case digits for append_escape, which writes a byte as %XX, e.g. 0xC3 as %C3.
constexpr char hex_digits[] = "0123456789ABCDEF";

void append_escape(std::string& out, unsigned char byte) {
    out += '%';
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0x0F];
}

// C0 controls and DEL only; bytes at 0x80 and above do not count.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A character that an ext-value carries as it is (attr-char: a token's but %, ' and *).
bool is_attr_char(char c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
}

// The name as a quoted-string of ASCII: each other character (each byte that is no valid
// UTF-8) becomes "_"; '"' and '\\' are escaped.
std::string quoted_ascii(std::string_view name, bool utf8) {
    std::string out = "\"";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // For é (C3 A9), valid UTF-8 gives one '_' and invalid input gives two, one per byte.
        if (byte >= 0x80) {
            // A character's continuation bytes add nothing.
            if (!utf8 || byte >= 0xC0) out += '_';
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

} // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    // The headers list is searched first because an explicit Content-Type there replaces
    // content_type when sent.
    if (iequals(name, "Content-Type") && !content_type.empty()) return content_type;
    return std::nullopt;
}

Response json_response(const Json& data, int status, Headers headers) {
    return Response{status, "application/json; charset=utf-8", std::move(headers), dump_json(data), {}};
}

Response text_response(std::string text, int status, Headers headers, std::string content_type) {
    return Response{status, std::move(content_type), std::move(headers), std::move(text), {}};
}

Response bytes_response(std::string bytes, int status, Headers headers, std::string content_type) {
    return Response{status, std::move(content_type), std::move(headers), std::move(bytes), {}};
}

Response bytes_response(std::shared_ptr<const std::string> bytes, int status, Headers headers,
                        std::string content_type) {
    // body stays empty; shared_body is sent in its place.
    Response reply{status, std::move(content_type), std::move(headers), {}, {}};
    reply.shared_body = std::move(bytes);
    return reply;
}

Response redirect(std::string_view location, Headers headers) {
    std::string safe;
    for (const char c : location) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes up to the space and from DEL up are escaped, so CR, LF and blanks cannot reach the
        // header: "/a b" becomes "/a%20b". A '%' already present passes unchanged.
        if (byte <= 0x20 || byte >= 0x7F)
            append_escape(safe, byte);
        else
            safe += c;
    }
    // Location goes ahead of the caller's headers.
    headers.insert(headers.begin(), {"Location", std::move(safe)});
    return Response{302, "text/plain; charset=utf-8", std::move(headers), "302: Found", {}};
}

Response file_response(std::string path, Headers headers, FileOptions options) {
    Response reply;
    // With no content type given, the path's extension decides it, falling back to
    // application/octet-stream.
    reply.content_type = options.content_type.empty() ? guess_type(path) : std::move(options.content_type);
    if (options.attachment)
        headers.insert(headers.begin(), {"Content-Disposition", content_disposition(*options.attachment)});
    reply.headers = std::move(headers);
    // Setting file marks this as a file reply; body stays empty.
    reply.file = std::move(path);
    return reply;
}

Response file_response(os::UniqueFd fd, std::string path, Headers headers, FileOptions options) {
    Response reply = file_response(std::move(path), std::move(headers), std::move(options));
    // The path is still recorded: it names the file and chose the content type.
    reply.opened = std::make_shared<os::UniqueFd>(std::move(fd));
    return reply;
}

std::string guess_type(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> types{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"js", "application/javascript"},
        {"mjs", "application/javascript"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain"},
        {"log", "text/plain"},
        {"csv", "text/csv"},
        {"xml", "text/xml"},
        {"yaml", "application/yaml"},
        {"yml", "application/yaml"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"gz", "application/gzip"},
        {"tar", "application/x-tar"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"webp", "image/webp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"wasm", "application/wasm"},
        {"md", "text/markdown"},
    }};
    // Only the last path segment is used, so a dot in a directory name does not count.
    const auto slash = name.rfind('/');
    const auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = base.rfind('.');
    // A leading dot marks a hidden name, not an extension: ".bashrc" is octet-stream, while
    // "a.tar.gz" uses only "gz".
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    std::string ext(base.substr(dot + 1));
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A linear scan of the thirty pairs; an unmatched or empty extension falls through to
    // octet-stream.
    for (const auto& [key, type] : types)
        if (key == ext) return std::string(type);
    return "application/octet-stream";
}

std::string content_disposition(std::string_view filename) {
    std::string name(filename);
    // Controls are replaced before the token test, so "a\tb" becomes "a_b" and goes bare.
    for (char& c : name)
        if (is_control(static_cast<unsigned char>(c))) c = '_';
    if (is_token(name)) return "attachment; filename=" + name;
    const bool ascii =
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const bool utf8 = py::is_valid_utf8(name);
    std::string header = "attachment; filename=" + quoted_ascii(name, utf8);
    // Pure ASCII needs no filename*, and bytes that are not UTF-8 cannot be declared as UTF-8, so
    // both end at the quoted name.
    if (ascii || !utf8) return header;
    header += "; filename*=UTF-8''";
    // attr-char excludes %, ' and *, so those, blanks and every byte from 0x80 up are
    // percent-encoded: "é 1" gives %C3%A9%201.
    for (const char c : name) {
        if (is_attr_char(c))
            header += c;
        else
            append_escape(header, static_cast<unsigned char>(c));
    }
    return header;
}

} // namespace tevik::http
