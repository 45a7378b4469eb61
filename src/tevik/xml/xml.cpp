/*
 * Parses XML from a memory block or an open file with libxml2 into a shared document tree, and
 * answers element, attribute, text and XPath queries over it. Parsing and XPath evaluation each
 * route libxml2's per-thread error handlers into a Diagnostics for their scope, so the first error
 * becomes a ParseError or ValueError carrying its message, line and column rather than reaching
 * stderr. Both call ensure_init first, which sets the parser up once and makes every external
 * entity or DTD load fail process-wide. After a parse, a document that declares internal entities
 * is walked once to bound how much text its references expand to. Each Element carries the
 * document's shared pointer, so any element keeps the whole tree alive.
 */
#include "tevik/xml/xml.hpp"

#include <fcntl.h>
#include <libxml/entities.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "tevik/os/fd.hpp"
#include "tevik/os/io.hpp"

namespace tevik::xml {

namespace {

// No NOENT (entities stay references), no DTDLOAD, no HUGE: libxml2's own
// depth and amplification limits stay in force. BIG_LINES keeps line numbers
// right past 65535 in large outputs.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_BIG_LINES;

// Gives libxml2 no input for any URL it asks for, so no external DTD or entity is ever read from a
// file or the network.
xmlParserInputPtr refuse_entity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

// call_once runs the setup exactly once even when the first parses race on several threads; parse
// and evaluate both call this before touching libxml2.
void ensure_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        // Process-wide: nothing in this process may fetch a DTD or an external entity.
        xmlSetExternalEntityLoader(refuse_entity);
    });
}

const char* chars(const xmlChar* p) { return reinterpret_cast<const char*>(p); }

struct FreeXmlChar {
    void operator()(xmlChar* p) const { xmlFree(p); }
};
using XmlString = std::unique_ptr<xmlChar, FreeXmlChar>;

// Owns and frees a string libxml2 allocated; a null pointer yields an empty string, so callers
// cannot tell null from empty.
std::string take(xmlChar* p) {
    XmlString owned(p);
    return owned ? std::string(chars(owned.get())) : std::string();
}

// What libxml2 reported during one parse or evaluation on this thread.
struct Diagnostics {
    bool failed = false;
    std::string message;
    long line = 0;
    long column = 0;
    std::string generic; // unstructured output, kept only as a fallback message

    // Keeps only the first report at error level or above: warnings and later errors are ignored,
    // so the message and position point to where things first went wrong. libxml2 puts the column
    // in int2, and its messages end in a newline, trimmed here.
    void record(const xmlError* e) {
        if (e == nullptr || e->level < XML_ERR_ERROR || failed) return;
        failed = true;
        message = e->message ? e->message : "unknown error";
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        line = e->line;
        column = e->int2;
    }
    // Prefers the structured message, then the collected generic text, then the caller's fallback.
    std::string text(const char* fallback) const {
        if (!message.empty()) return message;
        if (!generic.empty()) return generic;
        return fallback;
    }
};

void on_structured(void* user, xmlErrorPtr error) { static_cast<Diagnostics*>(user)->record(error); }

// vsnprintf returns the untruncated length, so n is clamped to the 511 characters the buffer
// actually holds: a 600-character message appends 511. Appending stops once 4096 bytes are
// collected, though the last append can pass that by up to 511.
void on_generic(void* user, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    auto& d = *static_cast<Diagnostics*>(user);
    if (n > 0 && d.generic.size() < 4096) d.generic.append(buf, std::min<std::size_t>(n, sizeof buf - 1));
}

// libxml2's error handlers are per thread: route them into d for the scope, then put back
// whatever was there, so no diagnostic ever reaches stderr.
class CaptureErrors {
public:
    // Saves the thread's current handlers and their contexts before installing its own; being a
    // scope object, the destructor restores them even when the parse or evaluation throws.
    explicit CaptureErrors(Diagnostics& d)
        : structured_(xmlStructuredError),
          structured_ctx_(xmlStructuredErrorContext),
          generic_(xmlGenericError),
          generic_ctx_(xmlGenericErrorContext) {
        xmlSetStructuredErrorFunc(&d, on_structured);
        xmlSetGenericErrorFunc(&d, on_generic);
    }
    ~CaptureErrors() {
        xmlSetStructuredErrorFunc(structured_ctx_, structured_);
        xmlSetGenericErrorFunc(generic_ctx_, generic_);
    }
    CaptureErrors(const CaptureErrors&) = delete;
    CaptureErrors& operator=(const CaptureErrors&) = delete;

private:
    xmlStructuredErrorFunc structured_;
    void* structured_ctx_;
    xmlGenericErrorFunc generic_;
    void* generic_ctx_;
};

// Frees any document still attached to the context before the context itself, and clears the
// pointer first so the context's own cleanup never sees a freed tree.
struct FreeCtxt {
    void operator()(xmlParserCtxtPtr c) const {
        if (c->myDoc != nullptr) xmlFreeDoc(c->myDoc);
        c->myDoc = nullptr;
        xmlFreeParserCtxt(c);
    }
};

// The tree is freed by xmlFreeDoc when the last Document or Element sharing this pointer goes.
std::shared_ptr<_xmlDoc> own(xmlDocPtr doc) { return std::shared_ptr<_xmlDoc>(doc, xmlFreeDoc); }

// Where the parser pulls its bytes from: a memory block or an open file. Either
// way libxml2 reads small pieces through read(), never through its own I/O (so
// never through the entity loader), and a large file is not held twice.
struct Source {
    std::string_view bytes;
    int fd = -1;
    int error = 0; // errno of a failed file read

    // libxml2's read callback: bytes given, 0 at the end, negative on failure. From memory it
    // copies up to len bytes and advances the view, so a 10000-byte block read with len 4000 gives
    // 4000, 4000, 2000, 0. From a file, a failed read records errno so parse can report an OS
    // error instead of a parse error.
    static int read(void* self, char* buffer, int len) {
        auto& s = *static_cast<Source*>(self);
        if (len <= 0) return 0;
        if (s.fd < 0) {
            std::size_t n = std::min(s.bytes.size(), static_cast<std::size_t>(len));
            std::memcpy(buffer, s.bytes.data(), n);
            s.bytes.remove_prefix(n);
            return static_cast<int>(n);
        }
        const ssize_t n = os::read_some(s.fd, buffer, static_cast<std::size_t>(len));
        if (n < 0) s.error = errno;
        return static_cast<int>(n);
    }
};

// Entity references stay references in the tree (no NOENT), so reading text expands
// them on demand. libxml2 stops nested blow-ups while parsing but not one large
// entity referenced many times; bound what reading the whole document can expand to.
// The same walk meets every reference, so it also refuses external ones when asked.
constexpr std::size_t kMaxEntityExpansion = 10'000'000;

// Each entity's expanded size is measured once and memoized in sizes_, yet every reference adds it
// to total_: a 100-byte entity referenced 100001 times brings total_ to 10,000,100 and fails at
// that reference.
class ExpansionCheck {
public:
    ExpansionCheck(xmlDocPtr doc, ExternalEntities external) : doc_(doc), external_(external) {}

    // Only entity references add to total_; plain text in the tree is not counted. Attribute
    // values are walked too, since they can hold references.
    void tree(xmlNodePtr list) {
        for (xmlNodePtr n = list; n != nullptr; n = n->next) {
            if (n->type == XML_ENTITY_REF_NODE) {
                total_ += entity(n);
                if (total_ > kMaxEntityExpansion) fail(n);
            } else if (n->type == XML_ELEMENT_NODE) {
                for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) tree(a->children);
                tree(n->children);
            }
        }
    }

private:
    // Text length of a node list with references expanded, saturating past the limit.
    std::size_t text(xmlNodePtr list) {
        // The loop stops once size passes the limit and the result is clamped to limit + 1, so a
        // memoized size never exceeds that and sums over nested entities stay bounded.
        std::size_t size = 0;
        for (xmlNodePtr n = list; n != nullptr && size <= kMaxEntityExpansion; n = n->next) {
            if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
                if (n->content != nullptr) size += std::strlen(chars(n->content));
            } else if (n->type == XML_ENTITY_REF_NODE) {
                size += entity(n);
            } else if (n->type == XML_ELEMENT_NODE) {
                for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) size += text(a->children);
                size += text(n->children);
            }
        }
        return std::min(size, kMaxEntityExpansion + 1);
    }

    // An undeclared entity counts as zero. With ExternalEntities::fail, any external general
    // entity throws at the reference's line, column 0, before its size is looked at.
    std::size_t entity(xmlNodePtr ref) {
        xmlEntityPtr ent = xmlGetDocEntity(doc_, ref->name);
        if (ent == nullptr) return 0;
        if (external_ == ExternalEntities::fail &&
            (ent->etype == XML_EXTERNAL_GENERAL_PARSED_ENTITY || ent->etype == XML_EXTERNAL_GENERAL_UNPARSED_ENTITY))
            throw ParseError("Entity '" + std::string(chars(ref->name)) + "' is external and is not read",
                             xmlGetLineNo(ref), 0);
        // The in-progress mark goes in before recursing, so meeting the same entity again inside
        // its own expansion is a cycle. kInProgress is the largest size_t, never a real size since
        // sizes clamp to limit + 1.
        auto [it, fresh] = sizes_.try_emplace(ent, kInProgress);
        if (!fresh) {
            if (it->second == kInProgress) fail(ref); // a cycle libxml2 let through
            return it->second;
        }
        std::size_t size = text(ent->children);
        // Indexes again rather than reusing it: the recursive text call may have inserted entries
        // and rehashed the map, invalidating that iterator.
        sizes_[ent] = size;
        return size;
    }

    [[noreturn]] void fail(xmlNodePtr at) {
        throw ParseError("Maximum entity amplification exceeded", xmlGetLineNo(at), 0);
    }

    static constexpr std::size_t kInProgress = static_cast<std::size_t>(-1);
    xmlDocPtr doc_;
    ExternalEntities external_;
    std::size_t total_ = 0;
    std::unordered_map<xmlEntityPtr, std::size_t> sizes_;
};

std::shared_ptr<_xmlDoc> parse(Source& source, const std::string& url, ExternalEntities external) {
    ensure_init();
    Diagnostics diag;
    CaptureErrors capture(diag);
    std::unique_ptr<xmlParserCtxt, FreeCtxt> ctxt(xmlNewParserCtxt());
    if (!ctxt) throw std::bad_alloc();
    std::shared_ptr<_xmlDoc> doc;
    if (xmlDocPtr raw = xmlCtxtReadIO(ctxt.get(), Source::read, nullptr, &source, url.empty() ? nullptr : url.c_str(),
                                      nullptr, kParseOptions))
        doc = own(raw);
    // A read error is raised for the path before the well-formedness check, since a truncated read
    // would otherwise surface as a misleading parse error.
    if (source.error != 0) py::raise_os_error(source.error, url);
    // A tree without a root element, as from empty input, counts as not well-formed. Without a
    // structured error, line and column stay 0.
    if (!doc || !ctxt->wellFormed || !ctxt->nsWellFormed || diag.failed || xmlDocGetRootElement(doc.get()) == nullptr) {
        long line = diag.failed ? diag.line : 0;
        long column = diag.failed ? diag.column : 0;
        throw ParseError(diag.text("not well-formed"), line, column);
    }
    // Only documents whose internal subset declares entities can hold references worth checking.
    if (doc->intSubset != nullptr && doc->intSubset->entities != nullptr)
        ExpansionCheck(doc.get(), external).tree(doc->children);
    // Lets XPath sort node-sets by a stored index instead of walking ancestors.
    xmlXPathOrderDocElems(doc.get());
    return doc;
}

// Splits "{uri}local" into its parts; a bare name has no uri.
std::pair<std::string_view, std::string_view> split_tag(std::string_view tag) {
    // "{urn:a}item" gives ("urn:a", "item"). "{}x" gives an empty uri, the same as a bare "x". A
    // lone "{" or a "{" without "}" is taken whole as a bare name.
    if (tag.size() > 1 && tag.front() == '{') {
        auto close = tag.find('}');
        if (close != std::string_view::npos) return {tag.substr(1, close - 1), tag.substr(close + 1)};
    }
    return {std::string_view(), tag};
}

std::string_view ns_uri(const xmlNode* node) {
    if (node->ns == nullptr || node->ns->href == nullptr) return {};
    return chars(node->ns->href);
}

// An empty uri matches only elements in no namespace: find("item") does not match an item element
// under a default namespace.
bool has_tag(const xmlNode* node, std::string_view uri, std::string_view local) {
    return node->type == XML_ELEMENT_NODE && ns_uri(node) == uri && std::string_view(chars(node->name)) == local;
}

std::string qualified(std::string_view uri, const xmlChar* name) {
    std::string out;
    if (!uri.empty()) {
        out.reserve(uri.size() + 2 + std::strlen(chars(name)));
        out.append("{").append(uri).append("}");
    }
    out.append(chars(name));
    return out;
}

// An attribute node's content is its value with entity references expanded.
std::string attr_value(xmlAttrPtr attr) { return take(xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(attr))); }

struct FreeXPathContext {
    void operator()(xmlXPathContextPtr c) const { xmlXPathFreeContext(c); }
};
struct FreeXPathObject {
    void operator()(xmlXPathObjectPtr o) const { xmlXPathFreeObject(o); }
};
using XPathResult = std::unique_ptr<xmlXPathObject, FreeXPathObject>;

// The expression goes to libxml2 as a C string, so an embedded NUL would silently cut it; it is
// refused instead. XPath errors reach diag both through the captured handlers and through
// ctx->error.
XPathResult evaluate(xmlDocPtr doc, xmlNodePtr node, std::string_view expr, const Namespaces& ns) {
    std::string source(expr);
    if (source.find('\0') != std::string::npos) throw py::ValueError("Invalid expression: NUL character");
    ensure_init();
    Diagnostics diag;
    CaptureErrors capture(diag);
    std::unique_ptr<xmlXPathContext, FreeXPathContext> ctx(xmlXPathNewContext(doc));
    if (!ctx) throw std::bad_alloc();
    ctx->node = node;
    ctx->error = on_structured;
    ctx->userData = &diag;
    // An empty prefix cannot be registered and is refused, as is any prefix libxml2 rejects.
    for (const auto& [prefix, uri] : ns) {
        if (prefix.empty() || xmlXPathRegisterNs(ctx.get(), reinterpret_cast<const xmlChar*>(prefix.c_str()),
                                                 reinterpret_cast<const xmlChar*>(uri.c_str())) != 0)
            throw py::ValueError("Invalid namespace prefix '" + prefix + "'");
    }
    XPathResult result(xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(source.c_str()), ctx.get()));
    // Either a null result or any captured error fails, with libxml2's message when there is one.
    if (!result || diag.failed)
        throw py::ValueError(diag.text("Invalid expression") + " in XPath expression '" + source + "'");
    return result;
}

} // namespace

// The ValueError text adds the position; message, line and column keep the parts separately.
ParseError::ParseError(std::string message_, long line_, long column_)
    : py::ValueError(message_ + ": line " + std::to_string(line_) + ", column " + std::to_string(column_)),
      message(std::move(message_)),
      line(line_),
      column(column_) {}

Document Document::load(std::string_view bytes, const std::string& url, ExternalEntities external) {
    Source source{bytes};
    return Document(parse(source, url, external));
}

Document Document::load_file(const std::string& path, ExternalEntities external) {
    // UniqueFd closes the file when the load returns or throws.
    const os::UniqueFd fd = os::open_or_raise(path, O_RDONLY | O_CLOEXEC);
    Source source{{}, fd.get()};
    return Document(parse(source, path, external));
}

Element Document::root() const { return Element(doc_, xmlDocGetRootElement(doc_.get())); }

std::string Element::tag() const { return qualified(ns_uri(node_), node_->name); }

std::string Element::local_name() const { return chars(node_->name); }

std::string Element::namespace_uri() const { return std::string(ns_uri(node_)); }

// Only element children: text, comments and processing instructions are skipped.
std::vector<Element> Element::children() const {
    std::vector<Element> out;
    for (xmlNodePtr c = node_->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE) out.push_back(wrap(c));
    return out;
}

std::optional<Element> Element::find(std::string_view tag) const {
    auto [uri, local] = split_tag(tag);
    for (xmlNodePtr c = node_->children; c != nullptr; c = c->next)
        if (has_tag(c, uri, local)) return wrap(c);
    return std::nullopt;
}

std::vector<Element> Element::findall(std::string_view tag) const {
    auto [uri, local] = split_tag(tag);
    std::vector<Element> out;
    for (xmlNodePtr c = node_->children; c != nullptr; c = c->next)
        if (has_tag(c, uri, local)) out.push_back(wrap(c));
    return out;
}

// Collects only the text before the first child element, stopping there; comments between text
// pieces are skipped without stopping. Empty text gives nullopt, so "<a></a>" and "<a><b/>x</a>"
// both have none.
std::optional<std::string> Element::text() const {
    std::string out;
    for (xmlNodePtr c = node_->children; c != nullptr && c->type != XML_ELEMENT_NODE; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            if (c->content != nullptr) out += chars(c->content);
        } else if (c->type == XML_ENTITY_REF_NODE) {
            // Entities stay references in the tree; read through them.
            out += take(xmlNodeGetContent(c));
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// All descendant text, entity references expanded.
std::string Element::string_value() const { return take(xmlNodeGetContent(node_)); }

// Matches only attributes in no namespace; namespaced ones are reached through attributes().
std::optional<std::string> Element::get(std::string_view name) const {
    for (xmlAttrPtr a = node_->properties; a != nullptr; a = a->next)
        if (a->ns == nullptr && std::string_view(chars(a->name)) == name) return attr_value(a);
    return std::nullopt;
}

std::string Element::get(std::string_view name, std::string_view fallback) const {
    auto value = get(name);
    return value ? std::move(*value) : std::string(fallback);
}

std::vector<std::pair<std::string, std::string>> Element::attributes() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (xmlAttrPtr a = node_->properties; a != nullptr; a = a->next) {
        std::string_view uri = (a->ns && a->ns->href) ? chars(a->ns->href) : std::string_view();
        out.emplace_back(qualified(uri, a->name), attr_value(a));
    }
    return out;
}

// The root's parent is the document node, not an element, so the root has no parent here.
std::optional<Element> Element::parent() const {
    if (node_->parent == nullptr || node_->parent->type != XML_ELEMENT_NODE) return std::nullopt;
    return wrap(node_->parent);
}

long Element::line() const { return xmlGetLineNo(node_); }

// A number, string or boolean result raises TypeError; from a node set only elements are kept, so
// selected text or attribute nodes are dropped. An empty set may have a null nodesetval and gives
// an empty vector.
std::vector<Element> Element::xpath(std::string_view expr, const Namespaces& ns) const {
    XPathResult result = evaluate(doc_.get(), node_, expr, ns);
    if (result->type != XPATH_NODESET)
        throw py::TypeError("XPath expression '" + std::string(expr) + "' does not select nodes");
    std::vector<Element> out;
    if (xmlNodeSetPtr set = result->nodesetval) {
        for (int i = 0; i < set->nodeNr; ++i)
            if (set->nodeTab[i]->type == XML_ELEMENT_NODE) out.push_back(wrap(set->nodeTab[i]));
    }
    return out;
}

// Any result type is cast by XPath's string() rules: a node set gives the string value of its
// first node, an empty one the empty string.
std::string Element::xpath_text(std::string_view expr, const Namespaces& ns) const {
    XPathResult result = evaluate(doc_.get(), node_, expr, ns);
    return take(xmlXPathCastToString(result.get()));
}

} // namespace tevik::xml
