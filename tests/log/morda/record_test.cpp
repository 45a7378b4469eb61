/*
 * Checks how a MordaLogRecord derives application name, severity and message name from logger name
 * and level. It also checks how sequence numbers, host and process tags are filled in, how
 * MordaLogTags renders and copies, and how a multi-line message becomes numbered parts. Records
 * are built directly with make_morda_record. iterate yields either the record itself or its parts,
 * and parts_of collects each yielded line's message and part tag.
 */
#include "tevik/log/morda/record.hpp"

#include <gtest/gtest.h>

#include "tevik/log/morda/formatters.hpp"
#include "tevik/logging/logging.hpp"

namespace tevik::log {
namespace {

std::shared_ptr<MordaLogRecord> record(const std::string& name, int level, std::string msg = "m") {
    auto r = make_morda_record(name, level, "x.cpp", 1, std::move(msg), Json::array(), nullptr, "f", std::nullopt);
    return std::static_pointer_cast<MordaLogRecord>(r);
}

TEST(MordaLogRecord, ApplicationSeverityAndMessageNames) {
    // Level 5 gets a name so its message name reads "TRACE"; its severity falls back to 6.
    logging::addLevelName(5, "TRACE");
    struct Case {
        const char* logger;
        int level;
        const char* appname;
        int sev;
        const char* msgname;
    };
    // "tevik.log.tcl" gives TCL with the next component as message name. "tevik.zentar.testscript"
    // and a bare "__main__" give SCRIPT, and another "tevik.X" name gives X. After "morda_shared",
    // "regression" or "dlm_shared", the next component is used. Any other name uses its first
    // component upper-cased, with "ß" expanding to "SS", and an empty component gives an empty
    // name. The levels map to DEBUG 7, INFO 6, WARNING 4, ERROR 3 and CRITICAL 2.
    const Case cases[] = {
        {"tevik.log.tcl.abc.def", logging::DEBUG, "TCL", 7, "ABC"},
        {"tevik.log.tcl.", logging::INFO, "TCL", 6, ""},
        {"tevik.zentar.testscript.mytest", logging::INFO, "SCRIPT", 6, "INFO"},
        {"tevik.zentar.x", logging::ERROR, "ZENTAR", 3, "ERROR"},
        {"tevik", logging::INFO, "TEVIK", 6, "INFO"},
        {"tevik.", logging::INFO, "", 6, "INFO"},
        {"morda_shared.lib.x", logging::WARNING, "LIB", 4, "WARNING"},
        {"regression.a.b", logging::INFO, "A", 6, "INFO"},
        {"dlm_shared.b", logging::INFO, "B", 6, "INFO"},
        {"root", logging::CRITICAL, "ROOT", 2, "CRITICAL"},
        {"my.app", 5, "MY", 6, "TRACE"},
        {"", logging::INFO, "", 6, "INFO"},
        {"__main__", logging::INFO, "SCRIPT", 6, "INFO"},
        {"__main__.x", logging::INFO, "__MAIN__", 6, "INFO"},
        {"tevik..x", logging::INFO, "", 6, "INFO"},
        {"straße.x", logging::INFO, "STRASSE", 6, "INFO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logger);
        auto r = record(c.logger, c.level);
        EXPECT_EQ(r->morda_appname, c.appname);
        EXPECT_EQ(r->morda_sev, c.sev);
        EXPECT_EQ(r->morda_msgname, c.msgname);
    }
    // morda_sev also knows level names with no standard logging level.
    EXPECT_EQ(morda_sev("EMERGENCY"), 0);
    EXPECT_EQ(morda_sev("ALERT"), 1);
    EXPECT_EQ(morda_sev("NOTICE"), 5);
}

TEST(MordaLogRecord, SequenceHostAndProcessTags) {
    auto first = record("tevik.x", logging::INFO);
    auto second = record("tevik.x", logging::INFO);
    // Records made one after another in the same process get consecutive sequence numbers.
    EXPECT_EQ(second->seqnum, first->seqnum + 1);
    char host[256];
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    EXPECT_EQ(first->hostname, host);
    EXPECT_EQ(*first->tags->get("pid"), getpid());
    EXPECT_EQ(*first->tags->get("pname"), "MainProcess");
    // Counters are per process identifier (one no other test draws from, and fresh on a repeat).
    static int unused_pid = -42;
    const int pid = unused_pid--;
    EXPECT_EQ(LOG_SEQUENCE_COUNTER().next(pid), 0);
    EXPECT_EQ(LOG_SEQUENCE_COUNTER().next(pid), 1);
    // Drawing from another id's counter did not advance this process's counter.
    EXPECT_EQ(record("tevik.x", logging::INFO)->seqnum, second->seqnum + 1);
    EXPECT_EQ(first->field("seqnum"), first->seqnum);
    // field returns tags as their rendered text, not as the tag object.
    EXPECT_EQ(first->field("tags"), first->tags->text());
}

TEST(MordaLogTags, TextOrderedByKeyAndCopies) {
    // Empty tags render as nothing at all, not as "%[" followed by ": ".
    EXPECT_EQ(MordaLogTags().text(), "");
    MordaLogTags tags{{"tname", "T"}, {"part", "4.1/2"}, {"pid", 42}, {"tid", 7}, {"pname", "Main"}};
    // Keys come out sorted, whatever the order they were given in.
    EXPECT_EQ(tags.text(), "%[part=4.1/2][pid=42][pname=Main][tid=7][tname=T]: ");

    struct Derived : MordaLogTags {
        using MordaLogTags::MordaLogTags;
        // copy is virtual, so a subclass keeps its type through copying; the copy's changes do not
        // reach the original.
        std::shared_ptr<MordaLogTags> copy() const override { return std::make_shared<Derived>(*this); }
    };
    Derived derived{{"pid", 1}};
    auto copied = derived.copy();
    EXPECT_NE(dynamic_cast<Derived*>(copied.get()), nullptr);
    copied->set("x", "y");
    EXPECT_EQ(derived.text(), "%[pid=1]: ");
    EXPECT_EQ(copied->text(), "%[pid=1][x=y]: ");
}

// The lines that iterating a formatted record yields: message and tags of each.
std::vector<std::pair<std::string, std::string>> parts_of(MordaLogRecord& r) {
    std::vector<std::pair<std::string, std::string>> out;
    r.iterate([&](logging::LogRecord& line) {
        auto& m = static_cast<MordaLogRecord&>(line);
        // "-" marks a yielded line that has no part tag.
        out.emplace_back(*m.message, m.tags->get("part") ? m.tags->get("part")->get<std::string>() : "-");
    });
    return out;
}

TEST(MordaLogRecordParts, SplitTable) {
    struct Case {
        std::string message;
        std::vector<std::string> lines; // one entry "=" means the record itself
    };
    // At most one line break at the end is ignored, so "\n" alone is not split and "a\nb\n\n"
    // yields an empty third part. CR, CR LF, vertical tab, form feed, the three control characters
    // and the three multi-byte sequences all break lines, as the expected parts show.
    const Case cases[] = {
        {"", {"="}},
        {"one", {"="}},
        {"one\n", {"="}},
        {"\n", {"="}},
        {"a\nb", {"a", "b"}},
        {"a\rb", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},
        {"a\nb\n", {"a", "b"}},
        {"a\nb\n\n", {"a", "b", ""}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\vb\fc\x1c"
         "d\x1d"
         "e\x1e"
         "f",
         {"a", "b", "c", "d", "e", "f"}},
        {"a\xc2\x85"
         "b\xe2\x80\xa8"
         "c\xe2\x80\xa9"
         "d",
         {"a", "b", "c", "d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = record("tevik.x", logging::INFO, c.message);
        // The split works on the record's message field, set here to the raw text.
        r->message = c.message;
        auto got = parts_of(*r);
        if (c.lines == std::vector<std::string>{"="}) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].first, c.message);
            EXPECT_EQ(got[0].second, "-");
            // An unsplit record is yielded as itself and keeps no parts.
            EXPECT_FALSE(r->parts);
            continue;
        }
        ASSERT_EQ(got.size(), c.lines.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.lines[i]);
            // Parts are tagged "seqnum.index/count", with the index counted from 1 and seqnum
            // taken from the record.
            EXPECT_EQ(got[i].second,
                      std::to_string(r->seqnum) + "." + std::to_string(i + 1) + "/" + std::to_string(got.size()));
        }
        // The part tag goes on each part's tags, not on the record's own.
        EXPECT_EQ(r->tags->get("part"), nullptr);
    }
}

TEST(MordaLogRecordParts, MadeOnceWithNumbersDrawnOnce) {
    auto r = record("tevik.x", logging::INFO);
    r->message = "a\nb\nc";
    auto first = parts_of(*r);
    const auto& parts = *r->parts;
    // Part 1 reuses the record's number and each later part draws the next one from the counter.
    EXPECT_EQ(parts[0]->seqnum, r->seqnum);
    EXPECT_EQ(parts[1]->seqnum, r->seqnum + 1);
    EXPECT_EQ(parts[2]->seqnum, r->seqnum + 2);
    // A later iteration yields the same parts even if the message changed meanwhile.
    r->message = "x\ny";
    EXPECT_EQ(parts_of(*r), first);
    // Parts 2 and 3 used up seqnum+1 and seqnum+2, so the next record is seqnum+3.
    EXPECT_EQ(record("tevik.x", logging::INFO)->seqnum, r->seqnum + 3);
}

} // namespace
} // namespace tevik::log
