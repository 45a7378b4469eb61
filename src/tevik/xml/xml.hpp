#pragma once
// Safe XML loading on libxml2 and a small element view over the loaded tree.
//
// Loading never touches the network or the file system beyond the one document:
// external entities and DTDs are refused, entity expansion stays within
// libxml2's default limits, and parser diagnostics end up in the exception,
// never on stderr. Different documents may be loaded and read on different
// threads at once; one document is read by one thread at a time.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tevik/py/errors.hpp"

struct _xmlDoc;
struct _xmlNode;

namespace tevik::xml {

// A document that is not well-formed (or not namespace-well-formed).
// line and column are libxml2's, both counted from 1; 0 when unknown.
class ParseError : public py::ValueError {
public:
    ParseError(std::string message, long line, long column);
    const char* kind() const noexcept override { return "ParseError"; }
    std::string message;
    long line;
    long column;
};

// Prefix -> namespace URI bindings for XPath expressions.
using Namespaces = std::map<std::string, std::string>;

class Element;

// What becomes of a reference to an external entity in element content; its content is
// never read either way. `skip`: the reference reads as no text. `fail`: a ParseError,
// for readers whose format has no use for external entities. (A reference inside an
// attribute value always fails.)
enum class ExternalEntities { skip, fail };

class Document {
public:
    // FileNotFoundError when the path does not exist, OSError when it cannot be
    // read, ParseError when the content is not well-formed XML.
    static Document load_file(const std::string& path, ExternalEntities external = ExternalEntities::skip);
    // url names the document in diagnostics and is its base URI; nothing is fetched.
    static Document load(std::string_view bytes, const std::string& url = "",
                         ExternalEntities external = ExternalEntities::skip);

    Element root() const;

private:
    explicit Document(std::shared_ptr<_xmlDoc> doc) : doc_(std::move(doc)) {}
    std::shared_ptr<_xmlDoc> doc_;
};

// A handle on one element; copies are cheap and keep the document alive.
class Element {
public:
    // "{uri}local" for an element in a namespace, else the bare local name.
    std::string tag() const;
    std::string local_name() const;
    // Empty when the element is in no namespace.
    std::string namespace_uri() const;

    // Element children in document order; text, comments and PIs are skipped.
    std::vector<Element> children() const;
    // Direct children whose tag() equals tag ("{uri}local" or bare).
    std::optional<Element> find(std::string_view tag) const;
    std::vector<Element> findall(std::string_view tag) const;

    // Character data (text and CDATA, references resolved) before the first
    // child element, read across comments and PIs. nullopt when there is none,
    // so an empty element has no text, as in ElementTree; never "".
    std::optional<std::string> text() const;
    // All descendant character data (XPath string()).
    std::string string_value() const;

    // Attribute in no namespace.
    std::optional<std::string> get(std::string_view name) const;
    std::string get(std::string_view name, std::string_view fallback) const;
    // Every attribute in document order; namespaced names as "{uri}local".
    std::vector<std::pair<std::string, std::string>> attributes() const;

    // nullopt for the document element.
    std::optional<Element> parent() const;
    long line() const;

    // Evaluates expr with this element as context node. The element nodes of a
    // node-set result, in document order; other nodes are skipped. A result that
    // is not a node-set is a TypeError; a bad expression is a ValueError.
    std::vector<Element> xpath(std::string_view expr, const Namespaces& ns = {}) const;
    // The result converted as by XPath string(): of a node-set its first node's
    // string value ("" when empty), numbers and booleans in XPath's spelling.
    std::string xpath_text(std::string_view expr, const Namespaces& ns = {}) const;

    friend bool operator==(const Element& a, const Element& b) { return a.node_ == b.node_; }

private:
    friend class Document;
    Element(std::shared_ptr<_xmlDoc> doc, _xmlNode* node) : doc_(std::move(doc)), node_(node) {}
    Element wrap(_xmlNode* node) const { return Element(doc_, node); }

    std::shared_ptr<_xmlDoc> doc_;
    _xmlNode* node_;
};

} // namespace tevik::xml
