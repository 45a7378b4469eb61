// The XML view: a document loaded both ways of treating external entities, and every
// element read through the view as the readers read it.
#include "tevik/xml/xml.hpp"

#include <vector>

#include "fuzz.hpp"
#include "tevik/py/errors.hpp"

namespace {

using tevik::xml::Element;

void read_all(const Element& root) {
    // The prefix x is bound to the namespace that the first xpath below queries, so
    // ./x:testsuite/x:summary resolves inside it.
    static const tevik::xml::Namespaces ns{{"x", "http://tevik.example/xml/schema/zenreport"}};
    // Every element is walked with an explicit stack, so deep nesting in the input does not deepen
    // the call stack.
    std::vector<Element> pending{root};
    while (!pending.empty()) {
        const Element element = std::move(pending.back());
        pending.pop_back();
        element.tag();
        element.namespace_uri();
        element.text();
        element.attributes();
        element.get("name");
        element.line();
        // An element must never compare equal to its own parent; a broken parent link or equality
        // aborts through check.
        if (const auto parent = element.parent()) tevik::fuzz::check(!(*parent == element), "own parent");
        element.find(element.tag());
        element.findall("{http://tevik.example/xml/schema/zenreport}summary");
        for (const Element& child : element.children()) pending.push_back(child);
    }
    root.string_value();
    root.xpath("./x:testsuite/x:summary", ns);
    root.xpath("//*[@name]");
    root.xpath_text("string(./*[1]/@name)");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = tevik::fuzz::text(data, size);
    // The same bytes are loaded under both entity modes, and a py::Exception under one does not
    // stop the other.
    for (auto external : {tevik::xml::ExternalEntities::skip, tevik::xml::ExternalEntities::fail}) {
        try {
            read_all(tevik::xml::Document::load(bytes, "fuzz.xml", external).root());
        } catch (const tevik::py::Exception&) {}
    }
    return 0;
}
