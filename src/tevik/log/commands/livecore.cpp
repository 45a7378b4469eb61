#include "tevik/log/commands/livecore.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tevik/http/server.hpp"
#include "tevik/log/commands/catalogue.hpp"
#include "tevik/logging/handler.hpp"
#include "tevik/os/status.hpp"
#include "tevik/py/convert.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/py/value.hpp"
#include "tevik/runtime/allocator.hpp"
#include "tevik/runtime/answer.hpp"
#include "tevik/runtime/async_lock.hpp"
#include "tevik/runtime/gather.hpp"
#include "tevik/runtime/outcome.hpp"
#include "tevik/runtime/pool.hpp"
#include "tevik/zip/reader.hpp"

namespace tevik::log::commands {
namespace {

namespace posixpath = py::posixpath;
using runtime::Task;

constexpr std::string_view kDefaultTaskLog = "TaskLog.Task-1";

struct Command {
    std::string_view name;
    Task<void> (LiveViewSIO::*operation)(std::string sid, Json message);
};

// Compared in this order; the first equal name is run.
constexpr std::array<Command, 6> kCommands{{
    {"tasklog", &LiveViewSIO::liveview_tasklog},
    {"section_log", &LiveViewSIO::liveview_section_log},
    {"files", &LiveViewSIO::liveview_files},
    {"readfile", &LiveViewSIO::liveview_readfile},
    {"get_testsuite", &LiveViewSIO::liveview_get_testsuite},
    {"stop_tailing", &LiveViewSIO::liveview_stop_tailing},
}};

// A background task whose failure nobody waits for.
template <class T>
Task<void> unobserved(Task<T> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        runtime::rethrow_if_cancelled(std::current_exception());
    }
}

Task<void> first_snapshot(LiveViewSIO* channel) { co_await channel->get_testsuite_impl(); }

// The event "liveview" with `message`, encoded.
sio::Message liveview_message(Json message) {
    Json list = Json::array();
    list.push_back(std::move(message));
    return sio::Message(LIVEVIEW_NAMESPACE, "liveview", sio::Args(std::move(list)));
}

// The message of a follow's text, written straight into it: {cmd, data: text}, then each key
// of `more` with its text, as the map of them is encoded.
sio::Message text_message(std::string_view cmd, std::string_view text,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> more) {
    return sio::Message(LIVEVIEW_NAMESPACE, "liveview", [&](std::string& json) {
        json += R"({"cmd":)";
        append_json_string(json, cmd);
        json += R"(,"data":)";
        append_json_string(json, text);
        for (const auto& [key, value] : more) {
            json += ',';
            append_json_string(json, key);
            json += ':';
            append_json_string(json, value);
        }
        json += '}';
    });
}

// A fresh snapshot of the test suite through `client` within `bounds`, translated by `handler`
// and encoded as the reply on the pool, and taken into `kept` on the loop.
Task<sio::Message> take_snapshot(std::shared_ptr<reporter::ReportClient> client,
                                 std::shared_ptr<parser::SectionHandler> handler,
                                 std::shared_ptr<parser::KeptTestSuite> kept, reporter::ExplorerBounds bounds) {
    struct Taken {
        Json records;
        std::optional<sio::Message> reply;
    };
    auto job = [client = std::move(client), handler = std::move(handler), bounds] {
        Taken taken;
        taken.records = handler->parse_testsuite(reporter::Explorer(*client, bounds).testsuite);
        taken.reply.emplace(testsuite_reply(LIVEVIEW_NAMESPACE, taken.records));
        return taken;
    };
    Taken taken = co_await runtime::run_blocking(std::move(job));
    // The tree, its records and the suite kept before were several times the reply's size, on
    // whichever worker took the snapshot: not to be kept for each of them.
    kept->snapshot(std::move(taken.records));
    runtime::spawn(give_back_freed_memory());
    co_return std::move(*taken.reply);
}

// The reply for a client that joined while a snapshot was taken, once it is in: the suite as
// kept now (`reply`), the snapshot and the section events that came since it began (`before`:
// the kept suite's version then), which holds the sections broadcast before the client joined.
// The snapshot's own reply (`taken`) when no event came meanwhile.
Task<sio::Message> suite_since(std::shared_ptr<KeptSuiteReply> reply, std::shared_ptr<parser::KeptTestSuite> kept,
                               std::uint64_t before, sio::Message taken) {
    if (kept->version() == before + 1) co_return taken; // the snapshot's own change alone
    co_return (co_await reply->current()).message;
}

// What a client takes of the run's sections, as it said when it joined ({sections: "batches"}
// or {sections: "none"} in its auth); none: one message a section.
std::optional<Broadcast::Takes> takes_of(const Json& auth) {
    const Json* sections = auth.is_object() ? py::find_key(auth, "sections") : nullptr;
    if (sections != nullptr && *sections == "none") return std::nullopt;
    if (sections != nullptr && *sections == "batches") return Broadcast::Takes::batches;
    return Broadcast::Takes::sections;
}

// A file name from a client's message.
std::string file_name(const Json& value) {
    if (!value.is_string())
        throw py::TypeError(std::string("a file name must be text, not '") + py::type_name(value) + "'");
    return value.get<std::string>();
}

// An integer of a section record, `fallback` when the key is absent.
std::int64_t integer_of(const Json& section, std::string_view key, std::int64_t fallback) {
    const Json* value = py::find_key(section, key);
    if (value == nullptr) return fallback;
    if (!value->is_number_integer())
        throw py::TypeError(std::string(key) + " must be an integer, not '" + py::type_name(*value) + "'");
    return value->get<std::int64_t>();
}

// The record under (event_name, name, sid), or null; nothing is created.
std::shared_ptr<TailingRecord> record_at(const TailingRecords& records, const std::string& event_name,
                                         const std::string& name, const std::string& sid) {
    const auto branch = records.find(event_name);
    if (branch == records.end()) return nullptr;
    const auto names = branch->second.find(name);
    if (names == branch->second.end()) return nullptr;
    const auto found = names->second.find(sid);
    return found == names->second.end() ? nullptr : found->second;
}

// The environment's `name` when it holds a positive number, else `fallback`: tests set the
// channel's times and counts with them.
long positive_from_environment(const char* name, long fallback) {
    const char* value = std::getenv(name);
    const std::string digits = value ? value : "";
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return fallback;
    const long number = std::stol(digits);
    return number > 0 ? number : fallback;
}

std::chrono::milliseconds milliseconds_from_environment(const char* name, std::chrono::milliseconds fallback) {
    return std::chrono::milliseconds(positive_from_environment(name, fallback.count()));
}

// For tests only, with TEVIK_LIVE_DEBUG set: the channel's debug lines go to standard error,
// where a test counts its walks of the run directory, or sees the archive search look at a zip
// that does not open yet.
void show_debug_lines_for_tests() {
    const char* debug = std::getenv("TEVIK_LIVE_DEBUG");
    if (debug == nullptr || *debug == '\0') return;
    static std::once_flag once;
    std::call_once(once, [] {
        for (const auto* name :
             {"tevik.log.commands.livecore", "tevik.log.commands.catchup", "tevik.log.commands.liveshare"}) {
            const auto logger = logging::getLogger(name);
            logger->setLevel(logging::DEBUG);
            logger->addHandler(std::make_shared<logging::StreamHandler>());
        }
    });
}

std::string missing_log_file(const std::string& section_id) {
    return "Logs file of section " + section_id + " is not provided.";
}

} // namespace

// What one client's session owns while it is connected, besides its replies' turn and its
// "files" loop.
struct LiveViewSIO::Client : ChannelClient {
    using ChannelClient::ChannelClient;
    // Its running follows, by event name and what the follow's name resolves to.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<TailingRecord>> follows;
    // Its greeting has been sent and it takes the run's sections: from then on it is told when
    // the reporter is gone.
    bool hears_reporter = false;
    // Held while a follow of a file finds what its name stands for: the client's follows
    // start in the order it asked for them, so that of two follows of one file the later
    // one stays.
    runtime::AsyncLock starting;
};

logging::Logger& livecore_logger() {
    static const auto logger = logging::getLogger("tevik.log.commands.livecore");
    return *logger;
}

// --- Set-up and connections -------------------------------------------------------------

LiveViewSIO::LiveViewSIO(http::Application& app, Options options) {
    if (!options.runinfo_dir || options.runinfo_dir->empty()) return;
    runinfo_dir = std::move(options.runinfo_dir);
    keep_alive = options.keep_alive;
    runinfo_handler = std::make_shared<RunInfoFileHandler>(*runinfo_dir);
    section_handler = std::make_shared<parser::SectionHandler>();
    kept_suite_ = std::make_shared<parser::KeptTestSuite>();
    tailing_records.clear();
    snapshots_ = std::make_shared<SnapshotFlights>();
    // A test can tell a listing the client asked for from one the interval brought, and give
    // a reporter slowed by the sanitizers the time it takes to start a large suite's reply.
    const auto files_interval = milliseconds_from_environment("TEVIK_LIVE_FILES_MS", FILES_INTERVAL);
    snapshot_bounds_.silence = milliseconds_from_environment("TEVIK_SNAPSHOT_SILENCE_MS", reporter::EXPLORER_SILENCE);
    // A test sees a search that finds nothing end without waiting for all of it.
    archive_search_tries_ =
        static_cast<int>(positive_from_environment("TEVIK_ARCHIVE_SEARCH_TRIES", ARCHIVE_SEARCH_TRIES));
    show_debug_lines_for_tests();
    sio = std::make_unique<sio::Server>(sio::Options::from_environment());
    listings_ = std::make_unique<Listings>(*sio, LIVEVIEW_NAMESPACE, runinfo_handler, files_interval,
                                           [this] { return run_state(); });
    sio->attach(app);
    kept_reply_ = std::make_shared<KeptSuiteReply>(LIVEVIEW_NAMESPACE, kept_suite_);
    broadcast_ = std::make_unique<Broadcast>(*sio, LIVEVIEW_NAMESPACE, kept_suite_);

    // The frameworks' own lines only from one level above what the viewer logs.
    logging::raise_above_root({http::logger_name, sio::logger_name, sio::engine::logger_name});

    app.on_startup.push_back([this] { return connect_and_subscribe(); });
    app.on_cleanup.push_back([this] { return unsubscribe_and_disconnect(); });

    sio->on(
        "liveview",
        [this](std::string sid, Json args) {
            return liveview(std::move(sid), args.empty() ? Json() : std::move(args.front()));
        },
        LIVEVIEW_NAMESPACE);
    sio->on(
        "disconnect_request", [this](std::string sid, Json) { return disconnect_request(std::move(sid)); },
        LIVEVIEW_NAMESPACE);
    sio->on_connect([this](std::string sid, Json auth) { return connect(std::move(sid), std::move(auth)); },
                    LIVEVIEW_NAMESPACE);
    sio->on_disconnect([this](const std::string& sid, std::string_view) { disconnect(sid); }, LIVEVIEW_NAMESPACE);
    sio->on_acknowledgement([this](const std::string& sid, std::uint64_t id) { broadcast_->acknowledged(sid, id); },
                            LIVEVIEW_NAMESPACE);
}

// The Socket.IO server goes first: ending its sessions runs the disconnect handler, which
// needs the clients and follows declared after it.
LiveViewSIO::~LiveViewSIO() {
    *alive_ = false;
    sio.reset();
}

Task<void> LiveViewSIO::connect(std::string sid, Json auth) {
    ++snapshots_->joins;
    // A connection that only lists the files takes nothing of the suite.
    const auto takes = takes_of(auth);
    if (takes) broadcast_->joined(sid, *takes);
    Json greeting = {{"cmd", "connect_successfully"}, {"data", "Connected"}};
    // A connection that only lists hears neither of a reporter gone nor of the run's end: the
    // page's Files tree learns both through the page's own connection. A page learns at once
    // where the run stands: it must never show live a run whose reporter is gone, or that has
    // ended, while it waits for the words on it that follow.
    if (takes) greeting["run"] = run_stands();
    co_await send(std::move(greeting), sid);
    if (!takes) co_return;
    // Greeted first, then told of a reporter gone: now when it went before, else by the word
    // to every such client when it goes.
    const auto client = client_of(sid);
    if (!client) co_return; // it has left
    client->hears_reporter = true;
    if (reporter_gone_) co_await tell_reporter_gone(sid);
    // Joined after the end of the run, which it learns here as the others did.
    co_await broadcast_->greeted(sid);
}

Task<void> LiveViewSIO::disconnect_request(std::string sid) { co_await sio->disconnect(sid, LIVEVIEW_NAMESPACE); }

void LiveViewSIO::disconnect(const std::string& sid) {
    // Also for a client that left before its greeting: the broadcast knows every client.
    broadcast_->left(sid);
    const auto found = clients_.find(sid);
    if (found == clients_.end()) return;
    const auto client = found->second;
    clients_.erase(found);
    client->gone = true;
    for (const auto& [followed, record] : std::exchange(client->follows, {})) end_follow(record);
    if (client->files) client->files->cancel();
}

std::shared_ptr<LiveViewSIO::Client> LiveViewSIO::client_of(const std::string& sid) {
    if (const auto found = clients_.find(sid); found != clients_.end()) return found->second;
    if (!sio->connected(sid, LIVEVIEW_NAMESPACE)) return nullptr;
    return clients_.emplace(sid, std::make_shared<Client>(sid)).first->second;
}

Task<void> LiveViewSIO::send(Json message, std::string sid) {
    co_await sio->emit("liveview", std::move(message), std::move(sid), LIVEVIEW_NAMESPACE);
}

Task<void> LiveViewSIO::send(sio::Message message, std::string sid) {
    co_await sio->emit(std::move(message), std::move(sid));
}

Task<void> LiveViewSIO::answer(std::string sid, ChannelClient::Build build) {
    const auto client = client_of(sid);
    if (!client) co_return; // it has left
    co_await client->answer(*sio, std::move(build));
}

// --- Command dispatch -------------------------------------------------------------------

Task<void> LiveViewSIO::liveview(std::string sid, Json message) {
    if (!message.is_object())
        throw py::TypeError(std::string("'") + py::type_name(message) + "' object has no attribute 'get'");
    const Json* found = py::find_key(message, "cmd");
    const Json cmd = found ? *found : Json();
    // A failed command is answered with an "error" message that names it.
    const auto rule = [&cmd](std::exception_ptr failure) {
        livecore_logger().debug("Encounter exception while handling cmd %s.", py::str(cmd));
        livecore_logger().debug("Failure of cmd %s:", py::str(cmd), logging::ExcInfo(failure));
        return failed_command_reply(cmd, failure);
    };
    // The reply to send, or null when the command's operation answered itself.
    auto body = [&]() -> Task<Json> {
        if (!py::truthy(cmd)) {
            livecore_logger().debug("No cmd provided.");
            co_return Json{{"cmd", "error"}, {"data", "No cmd provided."}};
        }
        for (const auto& command : kCommands) {
            if (cmd.is_string() && cmd.get_ref<const std::string&>() == command.name) {
                co_await (this->*command.operation)(sid, std::move(message));
                co_return Json();
            }
        }
        const std::string unsupported = "cmd " + py::str(cmd) + " is not supported.";
        livecore_logger().debug(unsupported);
        co_return Json{{"cmd", "error"}, {"data", unsupported}};
    };
    Json reply = co_await runtime::answer_or(rule, std::move(body));
    if (!reply.is_null()) co_await send(std::move(reply), std::move(sid));
}

// --- Reporter subscription and the end of the run --------------------------------------

Task<void> LiveViewSIO::connect_and_subscribe() {
    // A listing every interval and a snapshot for each page that asks, for as long as the job
    // runs: what they free goes back to the system.
    runtime::keep_little_freed_memory();
    reportclient = std::make_shared<reporter::ReportClient>(runinfo_handler->socketpath);
    reportclient->connect();
    runtime::spawn(follow_reporter());
    runtime::spawn(unobserved(first_snapshot(this)));
    co_return;
}

Task<void> LiveViewSIO::follow_reporter() {
    // Copied: once the channel is destroyed, the frame must not look at its members.
    const auto alive = alive_;
    std::string why = "it hung up before the end of the run";
    try {
        co_await reportclient->subscribe([this](Json event) { return print_section(std::move(event)); });
    } catch (...) {
        runtime::rethrow_if_cancelled(std::current_exception());
        why = py::failure_text(std::current_exception());
    }
    if (!*alive || reporter_end_expected_) co_return;
    co_await reporter_is_gone(std::move(why));
    if (*alive && keep_alive) co_await archive_after_reporter();
}

Json LiveViewSIO::reporter_gone_word() const {
    return {{"cmd", "error"}, {"event", "reporter_gone"}, {"data", *reporter_gone_}};
}

Task<void> LiveViewSIO::tell_reporter_gone(std::string sid) {
    // After the sections the reporter sent that the client missed: a page shows them before
    // the word.
    co_await broadcast_->after_sections(sid, reporter_gone_word());
}

const char* LiveViewSIO::run_stands() const {
    if (run_ended_ || archived_after_reporter_) return "ended";
    return reporter_gone_ ? "reporter_gone" : "going";
}

Task<void> LiveViewSIO::reporter_is_gone(std::string why) {
    reporter_gone_ = "The job's reporter is gone: " + why;
    livecore_logger().warning("%s", *reporter_gone_);
    // The clients greeted by now, taken before anything waits: one greeted from now on is told
    // after its greeting instead, so that every client is told once.
    std::vector<std::string> greeted;
    for (const auto& [sid, client] : clients_)
        if (client->hears_reporter) greeted.push_back(sid);
    // After the sections it sent, which go out first.
    co_await broadcast_->flush();
    listings_->wake();
    // To each of them on its own, all at once.
    std::vector<Task<void>> words;
    for (auto& sid : greeted) words.push_back(tell_reporter_gone(std::move(sid)));
    co_await runtime::gather(std::move(words));
}

Task<void> LiveViewSIO::archive_after_reporter() {
    const auto alive = alive_;
    const auto archive = co_await find_run_archive();
    // Not once the viewer cleans up: it registers nothing more.
    if (!*alive || reporter_end_expected_ || !archive) co_return;
    livecore_logger().info("New archive generated at: %s", *archive);
    const std::string result_id = register_run_archive(*archive);
    livecore_logger().info("Result id is %s", result_id);
    archived_after_reporter_ = true;
    Json reply = {{"result_id", result_id}};
    co_await broadcast_->terminate(std::move(reply));
}

Task<void> LiveViewSIO::unsubscribe_and_disconnect() {
    reporter_end_expected_ = true;
    if (reportclient) { // none when the start failed before it was made
        reportclient->subscribed = false;
        reportclient->close();
    }
    listings_->wake();
    co_return;
}

Task<sio::Message> LiveViewSIO::get_testsuite_impl() {
    if (reporter_gone_) throw py::OSError(*reporter_gone_);
    const auto snapshots = snapshots_;
    // Named, not a temporary of the co_await: g++ 12 frees a converted temporary argument too early.
    std::function<Task<sio::Message>()> take = [client = reportclient, sections = section_handler, kept = kept_suite_,
                                                bounds = snapshot_bounds_] {
        return take_snapshot(client, sections, kept, bounds);
    };
    SnapshotFlights::Late late = [reply = kept_reply_, kept = kept_suite_, before = kept_suite_->version()](
                                     sio::Message taken) { return suite_since(reply, kept, before, std::move(taken)); };
    co_return co_await snapshots->share(std::move(take), std::move(late));
}

Task<void> LiveViewSIO::print_section(Json section) {
    // The end of the run is told by the reporter's event itself, whatever its record becomes.
    const Json* name = py::find_key(section, "event");
    const bool run_ends = name && *name == "stop_testsuite";
    if (run_ends) {
        reporter_end_expected_ = true; // the reporter hangs up after it
        run_ended_ = true;
    }

    // One record, held by the kept suite and every message made of it.
    const parser::Record shared = std::make_shared<const Json>(section_handler->parse_section(std::move(section)));
    const Json& record = *shared;
    const bool kept = kept_suite_->apply(shared);
    co_await broadcast_->section(shared, kept);

    // A stop of any kind ends the follows of that section; the tails send the stored log.
    // A translation error record has no event and stops nothing.
    const Json* event = py::find_key(record, "event");
    const Json* id = py::find_key(record, "id");
    if (event && event->is_string() && event->get_ref<const std::string&>().starts_with("stop") && id) {
        const auto branch = tailing_records.find("section_log");
        if (branch != tailing_records.end()) {
            if (const auto tails = branch->second.find(py::str(*id)); tails != branch->second.end()) {
                for (auto& [sid, tail] : tails->second) {
                    tail->stop_tailing = true;
                    tail->data = shared;
                }
            }
        }
    }

    if (run_ends) co_await end_of_run();
}

Task<void> LiveViewSIO::end_of_run() {
    Json reply = Json::object();
    if (keep_alive) {
        const auto archive = co_await find_run_archive();
        livecore_logger().info(archive ? *archive : std::string("None"));
        if (archive) {
            livecore_logger().info("New archive generated at: %s", *archive);
            const std::string result_id = register_run_archive(*archive);
            livecore_logger().info("Result id is %s", result_id);
            reply["result_id"] = result_id;
        }
    }
    co_await broadcast_->terminate(std::move(reply));
    if (reportclient) reportclient->close();
    listings_->wake();
}

RunArchiveLook look_for_run_archive(const std::string& root, const std::string& name) {
    RunArchiveLook look;
    for (auto& path : find_named(root, name)) {
        try {
            // Reading the member directory is the test: a zip still being written has no end
            // record yet, or one cut short.
            zip::ZipReader opened(path);
            look.whole = std::move(path);
            break;
        } catch (...) {
            look.unopened.emplace_back(std::move(path), py::describe(std::current_exception()));
        }
    }
    return look;
}

Task<std::optional<std::string>> LiveViewSIO::find_run_archive() {
    // <location>/runinfo/<run> finishes as <location>/archive/**/<run>.zip.
    const std::string run = posixpath::normpath(*runinfo_dir);
    const std::string root = posixpath::join(posixpath::dirname(posixpath::dirname(run)), "archive");
    const std::string name = posixpath::basename(run) + ".zip";
    std::optional<std::string> unopened; // what the last look found that did not open, and why
    for (int attempt = 0; attempt < archive_search_tries_; ++attempt) {
        try {
            auto job = [root, name] { return look_for_run_archive(root, name); };
            const RunArchiveLook look = co_await runtime::run_blocking(std::move(job));
            if (look.whole) co_return look.whole;
            unopened.reset();
            for (const auto& [path, why] : look.unopened) {
                livecore_logger().debug("The run's archive %s does not open as a zip yet: %s", path, why);
                unopened = path + ": " + why;
            }
        } catch (...) {
            runtime::rethrow_if_cancelled(std::current_exception());
        }
        co_await runtime::sleep_for(ARCHIVE_SEARCH_PAUSE);
    }
    // Shown by default: without it, the viewer's console never says why the run has no result.
    const auto searched =
        std::chrono::duration_cast<std::chrono::seconds>(ARCHIVE_SEARCH_PAUSE * archive_search_tries_);
    if (unopened) {
        livecore_logger().warning(
            "No archive of the run was taken: the last one found in %d s never opened as a whole zip: %s",
            searched.count(), *unopened);
    } else {
        livecore_logger().warning("No archive of the run was taken: none named %s was found below %s in %d s", name,
                                  root, searched.count());
    }
    co_return std::nullopt;
}

// --- Test suite and file listing --------------------------------------------------------

Task<void> LiveViewSIO::liveview_get_testsuite(std::string sid, Json /*message*/) {
    // Once the run has ended or the reporter is gone, the suite as kept: every event of the run
    // has come to it, or no more will; with the reporter gone, the word that it will grow no
    // more follows. The reply is one text for every asker of the same snapshot, counted for
    // each client while it waits for room: no turn of the client's replies is needed.
    // (No co_await inside a conditional expression: g++ 12 then destroys its result twice.)
    if ((!reporter_gone_ && !run_ended_) || !kept_suite_->has_snapshot()) {
        sio::Message reply = co_await get_testsuite_impl();
        co_await send(std::move(reply), std::move(sid));
        co_return;
    }
    KeptSuiteReply::Encoded reply = co_await kept_reply_->current();
    co_await send(std::move(reply.message), sid);
    if (reporter_gone_) co_await tell_reporter_gone(std::move(sid));
}

Listings::Run LiveViewSIO::run_state() const {
    if (reporter_gone_) return Listings::Run::reporter_gone;
    return reportclient && reportclient->_socket ? Listings::Run::going : Listings::Run::ended;
}

Task<void> LiveViewSIO::liveview_files(std::string sid, Json /*message*/) {
    const auto client = client_of(sid);
    if (!client) co_return; // it has left
    co_await listings_->files(client);
}

// --- Tails ------------------------------------------------------------------------------

std::size_t LiveViewSIO::follow_descriptors() const { return runinfo_dir ? MAX_FOLLOWS * TailingFile::DESCRIPTORS : 0; }

void LiveViewSIO::fit_follows(std::size_t follows) {
    if (!runinfo_dir) return;
    max_follows_ = std::min(MAX_FOLLOWS, follows);
    max_follows_per_client_ = std::min(MAX_FOLLOWS_PER_CLIENT, max_follows_);
}

std::shared_ptr<TailingRecord> LiveViewSIO::_start_tailing(const std::string& sid, const std::string& name,
                                                           const std::string& event_name, std::string followed) {
    if (followed.empty()) followed = name;
    const auto client = client_of(sid);
    if (!client) throw py::ValueError("client " + sid + " has left");
    // A later follow of the same by the same client takes the earlier one's place: nothing
    // could stop that one any more.
    if (const auto earlier = client->follows.find({event_name, followed}); earlier != client->follows.end())
        end_follow(std::shared_ptr(earlier->second));
    if (const auto same = record_at(tailing_records, event_name, name, sid)) end_follow(same);
    // The bounds' words name a follow to stop only to a client that has one.
    if (max_follows_ == 0)
        throw py::ValueError(
            "the viewer follows no files and logs: its limit of open files leaves no room for "
            "them (ulimit -n)");
    if (client->follows.size() >= max_follows_per_client_)
        throw py::ValueError("this client follows " + std::to_string(max_follows_per_client_) +
                             " files and logs already, the most one client may: stop one of them first");
    std::size_t follows = 0; // every running follow is one of a connected client's
    for (const auto& [id, each] : clients_) follows += each->follows.size();
    if (follows >= max_follows_)
        throw py::ValueError("the viewer follows " + std::to_string(max_follows_) +
                             " files and logs already, the most it may: try again once some have ended");
    auto record = std::make_shared<TailingRecord>();
    record->sid = sid;
    record->event_name = event_name;
    record->name = name;
    record->followed = std::move(followed);
    tailing_records[event_name][name][sid] = record;
    client->follows[{event_name, record->followed}] = record;
    return record;
}

void LiveViewSIO::end_follow(const std::shared_ptr<TailingRecord>& record) noexcept {
    if (record->ended) return;
    record->ended = true;
    if (const auto tail = record->follow.lock()) tail->close();
    if (const auto client = clients_.find(record->sid); client != clients_.end()) {
        auto& follows = client->second->follows;
        const auto own = follows.find({record->event_name, record->followed});
        if (own != follows.end() && own->second == record) follows.erase(own);
    }
    // Out of the stop flags, and so are the levels it leaves empty: a client that tries many
    // names must not grow them.
    const auto branch = tailing_records.find(record->event_name);
    if (branch == tailing_records.end()) return;
    const auto names = branch->second.find(record->name);
    if (names == branch->second.end()) return;
    const auto own = names->second.find(record->sid);
    if (own != names->second.end() && own->second == record) names->second.erase(own);
    if (names->second.empty()) branch->second.erase(names);
    if (branch->second.empty()) tailing_records.erase(branch);
}

std::shared_ptr<TailingRecord> LiveViewSIO::_check_stop(const std::string& sid, const std::string& name,
                                                        const std::string& event_name) {
    auto record = record_at(tailing_records, event_name, name, sid);
    if (!record || !record->stop_tailing) return nullptr;
    end_follow(record);
    return record;
}

Task<void> LiveViewSIO::liveview_stop_tailing(std::string sid, Json message) {
    try {
        const Json* request = py::find_key(message, "data");
        if (request == nullptr || !py::truthy(*request)) co_return;
        const Json& event_name = py::key_at(*request, "event_name");
        const Json& name = py::key_at(*request, "name");
        if (!event_name.is_string() || !name.is_string()) co_return;
        const auto record = record_at(tailing_records, event_name.get<std::string>(), name.get<std::string>(), sid);
        if (!record) co_return;
        // Ended now, not at its next chunk: a file nobody writes any more would keep its
        // `tail` child and its place among the bounds until the client left. What the
        // section's stop brought (`data`) stays: its stored log is still due.
        record->stop_tailing = true;
        end_follow(record);
    } catch (...) {
        // A stop that names nothing of this client's is dropped without a trace.
        runtime::rethrow_if_cancelled(std::current_exception());
    }
}

Task<void> LiveViewSIO::follow(std::shared_ptr<TailingRecord> record, std::string filename, std::int64_t start_bytes,
                               std::function<sio::Message(std::string_view chunk)> message) {
    const std::string sid = record->sid;
    const std::string name = record->name;
    const std::string event_name = record->event_name;
    // However the follow ends, its `tail` child and its record go with it.
    struct Forget {
        LiveViewSIO& channel;
        std::shared_ptr<TailingRecord> record;
        ~Forget() { channel.end_follow(record); }
    } forget{*this, record};
    Json start;
    try {
        start = co_await runinfo_handler->get_tail_start(filename, start_bytes);
    } catch (...) {
        runtime::rethrow_if_cancelled(std::current_exception());
        // Nothing to follow from: the command fails with the reason.
        livecore_logger().debug("No tail start for %s:", filename, logging::ExcInfo());
        throw;
    }
    if (record->ended) co_return;
    try {
        Json tail_start = {{"cmd", "tail_start"}, {"data", start}, {"filename", filename}};
        co_await send(std::move(tail_start), sid);
    } catch (...) {
        runtime::rethrow_if_cancelled(std::current_exception());
        livecore_logger().debug("Sending the tail start of %s failed:", filename, logging::ExcInfo());
    }
    if (record->ended) co_return;

    const auto tail = std::make_shared<TailingFile>(
        runinfo_handler->tailing_file(filename, start.at("start_bytes").get<std::int64_t>()));
    record->follow = tail;
    while (auto chunk = co_await tail->next()) {
        if (_check_stop(sid, name, event_name)) break; // this chunk is not sent
        // An empty text: the file was cut back, and the follow starts again at its byte 0.
        sio::Message sent =
            chunk->empty()
                ? liveview_message(
                      {{"cmd", "tail_start"}, {"data", TailingFile::restart_start()}, {"filename", filename}})
                : message(*chunk);
        co_await send(std::move(sent), sid);
    }
}

Task<void> LiveViewSIO::tail_file(std::string sid, Json message, std::string event_name, std::string name_key) {
    const Json* data = py::find_key(message, "data");
    const std::string name = data ? file_name(*data) : std::string(kDefaultTaskLog);
    const auto client = client_of(sid);
    if (!client) co_return; // it has left
    std::shared_ptr<TailingRecord> record;
    {
        const auto turn = co_await client->starting.lock();
        // Every spelling of one file is one follow.
        std::string followed = co_await runinfo_handler->resolve(name);
        // A socket (the reporter's) or a pipe is refused at once, in words, not with errno.
        auto refuse = [followed, name] { refuse_special_file(followed, name); };
        co_await runtime::run_blocking(std::move(refuse));
        record = _start_tailing(sid, name, event_name, std::move(followed));
    }
    co_await follow(std::move(record), name, 0, [&](std::string_view chunk) {
        return text_message(event_name, chunk, {{name_key, name}});
    });
}

Task<void> LiveViewSIO::liveview_tasklog(std::string sid, Json message) {
    co_await tail_file(std::move(sid), std::move(message), "tasklog", "task_name");
}

Task<void> LiveViewSIO::liveview_readfile(std::string sid, Json message) {
    co_await tail_file(std::move(sid), std::move(message), "readfile", "filename");
}

// --- Section log follow -----------------------------------------------------------------

Task<void> LiveViewSIO::liveview_section_log(std::string sid, Json message) {
    Json section = py::key_at(message, "data");
    const std::string section_id = py::str(py::key_at(section, "id"));
    const Json* log_file = py::find_key(section, "log_file");
    const std::optional<std::string> logfile =
        log_file && !log_file->is_null() ? std::optional(file_name(*log_file)) : std::nullopt;
    const bool paged = section.contains("limit") || section.contains("offset");
    parser::Record final; // the section's record as its stop event left it, shared with the kept suite

    if (parser::is_running(section) && !paged) {
        if (!logfile) throw py::ValueError(missing_log_file(section_id));
        const std::int64_t log_start = integer_of(section, "log_start", 0);
        const auto record = _start_tailing(sid, section_id, "section_log");
        co_await follow(record, *logfile, log_start, [&](std::string_view chunk) {
            return text_message("section_log", chunk, {{"section_id", section_id}, {"status", "running"}});
        });
        if (!sio->connected(sid, LIVEVIEW_NAMESPACE)) co_return; // the client has left
        // Stopped by the section's stop event, then maybe by the client too: its final record
        // has the whole span and result. Stopped by the client alone: its own record stays.
        if (record->stop_tailing && record->data) final = record->data;
    }
    const Json& stands = final ? *final : section;

    if (py::key_at(stands, "result") == "running" && !paged) co_return; // ended otherwise, still running
    if (!logfile) throw py::ValueError(missing_log_file(section_id));
    co_await send_stored_log(std::move(sid), stands, section_id, *logfile);
}

Task<void> LiveViewSIO::send_stored_log(std::string sid, const Json& section, const std::string& section_id,
                                        const std::string& logfile) {
    co_await answer(sid, [&]() -> Task<std::optional<sio::Message>> {
        // The run directory's file, else the name as it stands: both must lie inside the run
        // directory, which the windows see to.
        auto where = [dir = *runinfo_dir, logfile] {
            const std::string path = posixpath::join(dir, logfile);
            return os::exists(path) ? path : posixpath::abspath(logfile);
        };
        const std::string path = co_await runtime::run_blocking(std::move(where));

        Json reply = {{"cmd", "section_log"}, {"section_id", section_id}, {"status", py::key_at(section, "result")}};
        const std::int64_t log_start = integer_of(section, "log_start", 0);
        const std::int64_t log_size = integer_of(section, "log_size", -1);
        if (section.contains("limit") || section.contains("offset")) {
            const std::int64_t limit = integer_of(section, "limit", 20);
            const std::int64_t offset = integer_of(section, "offset", 0);
            Json window = co_await runinfo_handler->read_lines(path, offset, limit, log_start, log_size);
            reply["data"] = std::move(window.at("file_content"));
            reply["offset"] = offset;
            reply["limit"] = limit;
            if (window.contains("truncated")) reply["truncated"] = true;
        } else {
            Json window = co_await runinfo_handler->read_bytes(path, log_start, log_size);
            // An empty span: an empty log.
            reply["data"] = window.is_null() ? Json("") : std::move(window.at("file_content"));
            if (window.contains("truncated")) reply["truncated"] = true;
        }
        co_return liveview_message(std::move(reply));
    });
}

} // namespace tevik::log::commands
