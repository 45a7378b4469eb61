/*
 * Tests the XML wrapper end to end. It covers Clark-notation names and namespace lookup,
 * element-only children, leading and whole text, attribute access, and parse errors that are
 * captured rather than printed. It also covers file loading, encoding detection, refusal of
 * external entities, network fetches and entity expansion, XPath over a fixture file, per-thread
 * error state, and the ExternalEntities::fail option. Many tests capture stderr and expect it
 * empty, so any diagnostic the parser writes directly counts as a failure.
 */
#include "tevik/xml/xml.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/parserInternals.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/failure.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using tevik::testing::caught;
using tevik::testing::failure;
using tevik::testing::Scratch;
using tevik::testing::write_file;
using tevik::xml::Document;
using tevik::xml::Element;
using tevik::xml::ParseError;

namespace {

// The Document is a temporary here. The returned Element stays usable, because an element keeps
// its document alive, as ElementKeepsDocumentAlive checks.
Element root_of(std::string_view xml) { return Document::load(xml).root(); }

std::vector<std::string> tags(const std::vector<Element>& elements) {
    std::vector<std::string> out;
    for (const auto& e : elements) out.push_back(e.tag());
    return out;
}

// Everything a loaded document exposes as text, to look for leaked content.
std::string all_text(const Element& e) {
    // Gathers descendant text plus every attribute name and value, so a value reaching the tree
    // through any of these shows up in a single search.
    std::string out = e.string_value();
    for (const auto& [name, value] : e.attributes()) out += name + "=" + value + ";";
    for (const auto& child : e.children()) out += all_text(child);
    return out;
}

} // namespace

TEST(XmlNames, TagLocalNameAndNamespace) {
    struct Case {
        const char* xml;
        const char* tag;
        const char* local;
        const char* uri;
    };
    const Case cases[] = {
        {"<a/>", "a", "a", ""},
        {"<a xmlns='urn:r'/>", "{urn:r}a", "a", "urn:r"},
        {"<p:a xmlns:p='urn:r'/>", "{urn:r}a", "a", "urn:r"},
        {"<a xmlns='urn:r'><b xmlns=''/></a>", "b", "b", ""}, // the child b is checked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        Element e = root_of(c.xml);
        // Only the last case has a child b, so for it the child is checked and for the others the
        // root is.
        if (auto child = e.find("b")) e = *child;
        EXPECT_EQ(e.tag(), c.tag);
        EXPECT_EQ(e.local_name(), c.local);
        EXPECT_EQ(e.namespace_uri(), c.uri);
    }
}

TEST(XmlNames, PrefixPlaysNoPartInLookups) {
    for (const char* xml :
         {"<r xmlns='urn:z'><item/><other/><item/></r>", "<q:r xmlns:q='urn:z'><q:item/><q:other/><q:item/></q:r>"}) {
        SCOPED_TRACE(xml);
        Element root = root_of(xml);
        EXPECT_EQ(root.findall("{urn:z}item").size(), 2u);
        ASSERT_TRUE(root.find("{urn:z}other"));
        EXPECT_FALSE(root.find("item")); // the bare name is the no-namespace element
        EXPECT_FALSE(root.find("{urn:other}item"));
        EXPECT_EQ(root.xpath("./x:item", {{"x", "urn:z"}}).size(), 2u);
    }
    // The undeclared default namespace leaves the unprefixed item in no namespace, so a bare-name
    // lookup finds it and not q:item.
    Element plain = root_of("<r xmlns:q='urn:z'><item/><q:item/></r>");
    ASSERT_EQ(plain.findall("item").size(), 1u);
    EXPECT_EQ(plain.findall("item")[0].namespace_uri(), "");
}

TEST(XmlTree, ChildrenAreElementsOnly) {
    // Text, comments, processing instructions and CDATA are interleaved with the elements. Only
    // the three elements may count as children.
    Element root = root_of("<r>text<!--c--><a/><?pi data?>more<b><inner/></b><![CDATA[x]]><a/></r>");
    EXPECT_EQ(tags(root.children()), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(root.findall("a").size(), 2u);
    EXPECT_EQ(root.find("b")->children().size(), 1u);
    EXPECT_FALSE(root.find("inner")); // children only, not descendants
    EXPECT_TRUE(root.find("a")->children().empty());
}

TEST(XmlTree, ParentLineAndIdentity) {
    Element root = root_of("<r>\n  <a>\n    <b/>\n  </a>\n</r>");
    Element b = root.find("a")->find("b").value();
    // Lines are 1-based: b is on the third line of the input.
    EXPECT_EQ(b.line(), 3);
    ASSERT_TRUE(b.parent());
    EXPECT_EQ(*b.parent(), *root.find("a"));
    EXPECT_EQ(*b.parent()->parent(), root);
    EXPECT_FALSE(root.parent());
}

TEST(XmlTree, ElementKeepsDocumentAlive) {
    std::optional<Element> kept;
    {
        Document doc = Document::load("<r><a k='v'>t</a></r>");
        kept = doc.root().find("a");
    }
    EXPECT_EQ(kept->text(), "t");
    EXPECT_EQ(kept->parent()->tag(), "r");
}

// text() is the character data before the first child element, joined across comments, processing
// instructions and CDATA, with references expanded. An empty run gives nullopt, and whitespace is
// kept. The last case gives nullopt because nothing precedes b.
TEST(XmlText, LeadingText) {
    struct Case {
        const char* xml;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"<a>x<!--c-->y<b/>z</a>", "xy"},
        {"<a>x<?pi p?>y</a>", "xy"},
        {"<a>one<![CDATA[<two>]]>three<b/></a>", "one<two>three"},
        {"<a>&lt;&amp;&#65;&#x42;</a>", "<&AB"},
        {"<!DOCTYPE a [<!ENTITY e 'ent'>]><a>x&e;y</a>", "xenty"},
        {"<a>   </a>", "   "},
        {"<a>\n</a>", "\n"},
        {"<a/>", std::nullopt},
        {"<a></a>", std::nullopt},
        {"<a><!--c--></a>", std::nullopt},
        {"<a><b>inner</b>after</a>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        EXPECT_EQ(root_of(c.xml).text(), c.text);
    }
}

TEST(XmlText, StringValueIsAllDescendantText) {
    Element root = root_of("<a>x<b>y<c>z</c></b><!--no--><?no?>w<![CDATA[v]]></a>");
    EXPECT_EQ(root.string_value(), "xyzwv");
    EXPECT_EQ(root_of("<a/>").string_value(), "");
}

TEST(XmlAttributes, ReadWithoutNamespace) {
    Element e = root_of("<e xmlns:p='urn:p' z='1' p:y='2' x='a&amp;b' y='3' empty=''/>");
    // get sees only attributes without a namespace, and gives its default only when the attribute
    // is missing.
    EXPECT_EQ(e.get("z"), "1");
    EXPECT_EQ(e.get("x"), "a&b");
    EXPECT_EQ(e.get("y"), "3"); // the unprefixed one, not p:y
    EXPECT_EQ(e.get("empty"), "");
    EXPECT_EQ(e.get("missing"), std::nullopt);
    EXPECT_EQ(e.get("missing", "dflt"), "dflt");
    EXPECT_EQ(e.get("z", "dflt"), "1");
    using Attrs = std::vector<std::pair<std::string, std::string>>;
    // attributes() keeps document order and names namespaced attributes as {uri}local. The xmlns:p
    // declaration is not listed.
    EXPECT_EQ(e.attributes(), (Attrs{{"z", "1"}, {"{urn:p}y", "2"}, {"x", "a&b"}, {"y", "3"}, {"empty", ""}}));

    Element only_ns = root_of("<e xmlns:p='urn:p' p:k='v'/>");
    EXPECT_EQ(only_ns.get("k"), std::nullopt);
}

TEST(XmlLoad, BadInputIsCapturedNotPrinted) {
    struct Case {
        const char* name;
        const char* xml;
        long line;
    };
    // Each line is where the parser reports the error. For "blank", the input ends on its second
    // line, so the error is there.
    const Case cases[] = {
        {"empty", "", 1},
        {"blank", "  \n ", 2},
        {"unclosed", "<a>\n<b>\n</a>", 3},
        {"mismatched", "<a></b>", 1},
        {"two roots", "<a/><b/>", 1},
        {"text only", "hello", 1},
        {"undefined prefix", "<p:a/>", 1},
        {"undefined entity", "<a>&nope;</a>", 1},
        {"bad byte", "<a>\xff</a>", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        // Every case must end in a ParseError that carries a message and a line. Its what()
        // contains the message, and as a ValueError its kind() is "ParseError".
        if (const auto e = caught<ParseError>([&] { Document::load(c.xml, "mem.xml"); })) {
            EXPECT_FALSE(e->message.empty());
            EXPECT_EQ(e->line, c.line);
            EXPECT_NE(std::string(e->what()).find(e->message), std::string::npos);
            const tevik::py::ValueError& as_value_error = *e;
            EXPECT_STREQ(as_value_error.kind(), "ParseError");
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(XmlLoad, MessagesAreLibxml2s) {
    if (const auto e = caught<ParseError>([] { Document::load("<a>\n  <b></c>\n</a>"); })) {
        EXPECT_NE(e->message.find("mismatch"), std::string::npos) << e->message;
        EXPECT_EQ(e->line, 2);
        EXPECT_GT(e->column, 0);
        // The message has its trailing newline stripped.
        EXPECT_NE(e->message.back(), '\n');
    }
    if (const auto e = caught<ParseError>([] { Document::load(""); })) {
        EXPECT_NE(e->message.find("empty"), std::string::npos) << e->message;
    }
}

TEST(XmlLoad, Files) {
    Scratch dir;
    // A missing path maps to FileNotFoundError. A directory exists but cannot be read as a
    // document, which gives a plain OSError.
    EXPECT_THROW(Document::load_file((dir.path / "none.xml").string()), tevik::py::FileNotFoundError);
    // It exists, so not FileNotFoundError.
    EXPECT_EQ(tevik::testing::failure_kind([&] { Document::load_file(dir.path.string()); }), "OSError");
    EXPECT_THROW(Document::load_file(write_file(dir / "empty.xml", "").string()), ParseError);
    EXPECT_THROW(Document::load_file(write_file(dir / "bad.xml", "<a>").string()), ParseError);

    // Large enough to cross the reader's and the parser's chunk boundaries.
    std::string big = "<r>\n";
    for (int i = 0; i < 5000; ++i) big += "<i n='" + std::to_string(i) + "'>" + std::string(400, 'x') + "</i>\n";
    big += "</r>\n";
    // The same checks run for a file and an in-memory load, so both paths must split large input
    // the same way.
    for (const Document& doc : {Document::load_file(write_file(dir / "big.xml", big).string()), Document::load(big)}) {
        auto items = doc.root().children();
        ASSERT_EQ(items.size(), 5000u);
        EXPECT_EQ(items.back().get("n"), "4999");
        EXPECT_EQ(items.back().line(), 5001);
        EXPECT_EQ(items[2500].text()->size(), 400u);
    }
}

TEST(XmlLoad, EncodingIsDetected) {
    // "<a>é</a>" in UTF-16LE with a byte-order mark.
    const std::string utf16("\xff\xfe<\0a\0>\0\xe9\0<\0/\0a\0>\0", 18);
    // Either way the text comes back as UTF-8 bytes, whatever the input encoding.
    EXPECT_EQ(root_of(utf16).text(), "\xc3\xa9");
    EXPECT_EQ(root_of("<?xml version='1.0' encoding='ISO-8859-1'?><a>\xe9</a>").text(), "\xc3\xa9");
}

TEST(XmlSafety, ExternalContentIsNeverRead) {
    Scratch dir;
    const std::string marker = "SECRET-MARKER-7d1f";
    const std::string secret = write_file(dir / "secret.txt", marker).string();
    const std::string dtd =
        write_file(dir / "ext.dtd", "<!ENTITY q '" + marker + "'><!ATTLIST a k CDATA '" + marker + "'>").string();
    const std::string pe = write_file(dir / "pe.ent", "<!ENTITY q '" + marker + "'>").string();
    // The documents reach the files through a general entity, an external DTD, a parameter entity,
    // an attribute default and XInclude, by absolute and relative system ids. Relative ids resolve
    // against the base path passed to load.
    const std::string docs[] = {
        "<!DOCTYPE a [<!ENTITY e SYSTEM 'file://" + secret + "'>]><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY e SYSTEM '" + secret + "'>]><a>x&e;</a>",
        "<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><a>&e;</a>",
        "<!DOCTYPE a SYSTEM 'file://" + dtd + "'><a>&q;</a>",
        "<!DOCTYPE a SYSTEM '" + dtd + "'><a/>",
        "<!DOCTYPE a [<!ENTITY % p SYSTEM '" + pe + "'> %p;]><a>&q;</a>",
        "<!DOCTYPE a [<!ENTITY e SYSTEM '" + secret + "'>]><a k='&e;'/>",
        "<a xmlns:xi='http://www.w3.org/2001/XInclude'><xi:include href='" + secret + "' parse='text'/></a>",
    };
    for (const auto& xml : docs) {
        SCOPED_TRACE(xml);
        testing::internal::CaptureStderr();
        // A document may load or fail. Either way the file contents must not appear, not in the
        // tree, the XPath string value, the attribute k or the error text.
        try {
            Element root = Document::load(xml, (dir.path / "doc.xml").string()).root();
            EXPECT_EQ(all_text(root).find(marker), std::string::npos);
            // This search covers the document that names /etc/passwd.
            EXPECT_EQ(all_text(root).find("root:"), std::string::npos);
            EXPECT_EQ(root.xpath_text("string(.)").find(marker), std::string::npos);
            EXPECT_EQ(root.get("k"), std::nullopt);
        } catch (const ParseError& e) {
            EXPECT_EQ(std::string(e.what()).find(marker), std::string::npos);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(XmlSafety, NoNetworkAccess) {
    // Non-blocking, so the accept below returns at once instead of waiting for a connection.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    const std::string docs[] = {
        "<!DOCTYPE a SYSTEM '" + base + "/a.dtd'><a/>",
        "<!DOCTYPE a [<!ENTITY e SYSTEM '" + base + "/e'>]><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY % p SYSTEM '" + base + "/p'> %p;]><a/>",
        "<!DOCTYPE a PUBLIC '-//X//Y//EN' '" + base + "/pub.dtd'><a/>",
    };
    for (const auto& xml : docs) {
        try {
            // The base URL is the server's too, so relative references would resolve to it. Parse
            // errors are ignored: only a connection would fail this test.
            Document::load(xml, base + "/doc.xml");
        } catch (const ParseError&) {}
    }
    // Any connection attempt would sit in the backlog by now.
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
    // EAGAIN from the non-blocking accept means the backlog is empty.
    EXPECT_EQ(errno, EAGAIN);
    ::close(listener);
}

TEST(XmlSafety, EntityExpansionIsRefused) {
    auto repeat = [](const std::string& piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    // lol0 is 30 characters and each level references the one below ten times, so lol9 would
    // expand to 30 × 10^9 characters.
    std::string laughs = "<!DOCTYPE lolz [<!ENTITY lol0 'lollollollollollollollollollol'>";
    for (int i = 1; i <= 9; ++i)
        laughs += "<!ENTITY lol" + std::to_string(i) + " '" + repeat("&lol" + std::to_string(i - 1) + ";", 10) + "'>";
    laughs += "]><lolz>&lol9;</lolz>";
    // One large entity referenced many times: small input, a gigabyte of text.
    const std::string big = "<!DOCTYPE a [<!ENTITY e '" + std::string(30000, 'x') + "'>]>";
    const std::pair<const char*, std::string> bombs[] = {
        {"nested", laughs},
        {"repeated in text", big + "<a>" + repeat("&e;", 30000) + "</a>"},
        {"repeated in an attribute", big + "<a k='" + repeat("&e;", 30000) + "'/>"},
        {"spread over elements", big + "<a>" + repeat("<b>&e;</b>", 30000) + "</a>"},
    };
    for (const auto& [name, bomb] : bombs) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        EXPECT_THROW(Document::load(bomb), ParseError);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // Modest use of entities still loads.
    Element ok = Document::load(big + "<a>" + repeat("&e;", 100) + "</a>").root();
    EXPECT_EQ(ok.text()->size(), 3'000'000u);
}

TEST(XmlSafety, EntityLoaderRefusesEverything) {
    Scratch dir;
    const std::string file = write_file(dir / "x.dtd", "<!ENTITY q 'v'>").string();
    Document::load("<a/>"); // the loader is installed with the first load
    // Calls libxml2's global external-entity loader directly. The path names a file that exists,
    // so a null result comes from the installed loader refusing it rather than from a missing
    // file.
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(), xmlFreeParserCtxt);
    xmlParserInputPtr input = xmlLoadExternalEntity(file.c_str(), nullptr, ctxt.get());
    EXPECT_EQ(input, nullptr);
    if (input != nullptr) xmlFreeInputStream(input);
}

class RobotOutput : public testing::Test {
protected:
    // Every test in this fixture gets a freshly loaded copy of the fixture document.
    Document doc = Document::load_file(TEVIK_FIXTURES "/xml/output.xml");
    Element root = doc.root();

    static std::vector<std::string> texts(const std::vector<Element>& msgs) {
        std::vector<std::string> out;
        for (const auto& m : msgs) out.push_back(m.text().value_or("<none>"));
        return out;
    }
};

TEST_F(RobotOutput, MessageWindows) {
    using V = std::vector<std::string>;
    EXPECT_EQ(texts(root.xpath("suite/test/kw/msg")), (V{"first & one", "<none>", "boom <here>"}));
    EXPECT_EQ(texts(root.xpath(".//test[@id='s1-t1']//msg")), (V{"first & one", "<none>", "nested"}));
    EXPECT_EQ(texts(root.xpath("//suite[@id='s1']/kw/msg")), (V{"setup message"}));
    EXPECT_TRUE(root.xpath(".//test[@id='nope']//msg").empty());

    // The second message of the first path, the one with no text, is checked through its
    // attributes and its ancestors.
    Element msg = root.xpath("suite/test/kw/msg").at(1);
    EXPECT_EQ(msg.get("level"), "WARN");
    EXPECT_EQ(msg.get("timestamp"), "20210512 10:00:01.500");
    EXPECT_EQ(msg.parent()->get("name"), "Log");
    EXPECT_EQ(msg.parent()->parent()->get("id"), "s1-t1");
}

TEST_F(RobotOutput, ContextNodeAndTextResults) {
    Element test = root.xpath("suite/test").at(1);
    EXPECT_EQ(test.xpath("kw/msg").size(), 1u); // relative to the element
    // A leading "//" searches the whole document even from a nested context element.
    EXPECT_EQ(test.xpath("//msg").size(), 5u);  // absolute from the document
    EXPECT_EQ(root.xpath_text("suite/@name"), "Suite One");
    EXPECT_EQ(root.xpath_text("string(suite/status/@endtime)"), "20210512 10:00:03.000");
    // Non-node results come back as their string form: a count as "5", a boolean as "true". A
    // node-set gives its first node's string value, or "" when empty.
    EXPECT_EQ(root.xpath_text("count(//msg)"), "5");
    EXPECT_EQ(root.xpath_text("statistics/total/stat"), "All Tests");
    EXPECT_EQ(root.xpath_text("boolean(//kw)"), "true");
    EXPECT_EQ(root.xpath_text("nothing"), "");
    EXPECT_TRUE(root.xpath("suite/@id").empty()); // attribute nodes are not elements
    // xpath() accepts only element node-sets. A number result is a TypeError, and attribute nodes
    // are dropped.
    EXPECT_THROW(root.xpath("count(//msg)"), tevik::py::TypeError);
}

TEST_F(RobotOutput, BadExpressionsAreValueErrors) {
    for (const char* expr : {"suite[", "///", "p:suite", "nosuch(1)", ""}) {
        SCOPED_TRACE(expr);
        testing::internal::CaptureStderr();
        // Each malformed, prefix-unbound or unknown-function expression, and the empty one, must
        // raise a ValueError whose message quotes the expression, with nothing printed.
        EXPECT_NE(failure<tevik::py::ValueError>([&] { root.xpath(expr); }).find(expr), std::string::npos);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(XmlThreads, ConcurrentLoadsKeepTheirOwnErrors) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 100; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                // Valid and broken loads alternate by the parity of i + t, so at any moment some
                // threads parse cleanly while others fail.
                if ((i + t) % 2 == 0) {
                    Element r = Document::load("<r><m id='" + id + "'>" + id + "</m></r>").root();
                    if (r.xpath("m[@id='" + id + "']").size() != 1 || r.find("m")->text() != id) ++wrong;
                } else {
                    try {
                        Document::load(std::string(t + 1, '\n') + "<r><" + id + "/></r>");
                        ++wrong;
                    } catch (const ParseError& e) {
                        if (e.line != t + 2) ++wrong;
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ExternalEntities::fail turns any reference to an external entity into a ParseError, directly,
// through an internal entity or for an unparsed one. A declaration that is never referenced, an
// internal entity and an external DTD subset still load.
TEST(XmlSafety, ExternalEntityReferencesFailWhenAsked) {
    using tevik::xml::ExternalEntities;
    struct Case {
        const char* xml;
        bool fails; // with ExternalEntities::fail
    };
    const Case cases[] = {
        {"<!DOCTYPE a [<!ENTITY e SYSTEM 'x'>]><a>&e;</a>", true},
        {"<!DOCTYPE a [<!ENTITY e SYSTEM 'x'>]><a><b/>&e;</a>", true},
        {"<!DOCTYPE a [<!ENTITY e SYSTEM 'x'><!ENTITY i 'in &e;'>]><a>&i;</a>", true}, // through an internal one
        {"<!DOCTYPE a [<!ENTITY e SYSTEM 'x' NDATA n><!NOTATION n SYSTEM 'n'>]><a>&e;</a>", true},
        {"<!DOCTYPE a [<!ENTITY e SYSTEM 'x'>]><a/>", false}, // declared, never referenced
        {"<!DOCTYPE a [<!ENTITY e 'v'>]><a>&e;</a>", false},
        {"<!DOCTYPE a SYSTEM 'x.dtd'><a/>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        testing::internal::CaptureStderr();
        try {
            Document::load(c.xml); // the default reads the reference as no text
        } catch (const ParseError&) {}
        try {
            Document::load(c.xml, "", ExternalEntities::fail);
            EXPECT_FALSE(c.fails) << "loaded";
        } catch (const ParseError& e) {
            EXPECT_TRUE(c.fails) << e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // By default the external reference contributes no text, leaving only "t".
    EXPECT_EQ(Document::load("<!DOCTYPE a [<!ENTITY e SYSTEM 'x'>]><a>t&e;</a>").root().text(), "t");
}
