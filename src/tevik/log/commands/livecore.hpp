#pragma once
// The live view channel: the Socket.IO namespace "/liveview" through which browsers follow a
// running job. It relays the job reporter's section events to every client, answers each
// client's commands (the test suite so far, the run directory's files, follows of task logs,
// files and section logs), and at the end of the run can register the run's archive and
// tells every client "terminate".
//
// It is a part of the local server (deskserver.hpp), built on the server's application before
// the HTTP routes, so that "/socket.io/" is served ahead of them:
//
//   class LocalServer : public LogViewerServer, public LiveViewSIO { ... };
//   LocalServer::LocalServer(Options o)
//       : LogViewerServer(Deferred{}), LiveViewSIO(*this, {.runinfo_dir = o.runinfo_dir}) { construct(...); }
//
// Every message but "terminate" is the event "liveview" with one map:
//   client:  {cmd, data}, cmd one of "tasklog" "readfile" "section_log" "files" "get_testsuite"
//            "stop_tailing"
//   server:  {cmd: "connect_successfully", data: "Connected"[, run]}      on joining; `run`, to
//                 a client that takes the sections, says where the run stands then: "going",
//                 "reporter_gone" (its word follows) or "ended" ("terminate" follows, now or
//                 once the run's archive is looked for)
//            {cmd: "error", data[, received_cmd]}                         a refused or failed command
//            {cmd: "error", event: "reporter_gone", data: text}   the job's reporter went before
//                 the end of the run: to every client that takes the sections once, to each
//                 later one after its greeting, and to a client after each "get_testsuite"
//                 answered from then on; always after the sections the client missed
//            {cmd: "tail_start", data: {start_line, start_bytes, section_start_bytes}, filename}
//                 as a follow starts, and again (all 0) when its file was cut back and is
//                 followed anew from its start
//            {cmd: "tasklog", data: text, task_name}, {cmd: "readfile", data: text, filename}
//            {cmd: "section_log", data: text, section_id, status: "running"}     while it runs
//            {cmd: "section_log", section_id, status, data[, offset, limit]}     the stored log
//            {cmd: "files", data: [FileEntryRecord...]}
//            {cmd: "get_testsuite", data: {event: "get_testsuite", sections: [...]}}  asked for
//            {cmd: "section", data: LiveSectionRecord}                   to every client
//            {cmd: "sections", data: [LiveSectionRecord...]} with an acknowledgement id
//                 in place of "section", to a client that joined with the auth
//                 {sections: "batches"} (a page): the latest records of the sections that
//                 changed since its last batch, parents first
//   and the event "terminate" with {} or {result_id} to every client at the end of the run
//   (with keep-alive also {result_id} once the run's archive opens as a whole zip after the
//   reporter went before the end), and to each client that joins after it, after its greeting.
// A client that joins with the auth {sections: "none"} (the page's Files tree, which only
// lists) is sent none of the run's sections, nor "terminate", nor the reporter_gone word, and
// its greeting has no `run`: the page hears them through its own connection.
// A client that cannot take a section when it comes (a page busy with a large reply, a slow
// link, a page of batches that has not acknowledged what it was sent) is not ended: once it can
// again it is sent the records it missed, as the channel keeps them then (each once, newest,
// parents first, in batches to a page of batches), and "terminate" after them (catchup.hpp).
// Once the run has ended, "get_testsuite" answers with the suite as kept.
// Once the reporter is gone, "get_testsuite" answers with the suite as the channel kept it
// (its last snapshot and the section events after it), then the reporter_gone word again, and
// fails with an "error" when no snapshot was ever taken; "files" answers with one listing,
// and follows of files and logs go on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tevik/http/app.hpp"
#include "tevik/log/commands/catchup.hpp"
#include "tevik/log/commands/liveshare.hpp"
#include "tevik/log/commands/parser/live.hpp"
#include "tevik/log/commands/runinfo.hpp"
#include "tevik/logging/logger.hpp"
#include "tevik/py/json.hpp"
#include "tevik/reporter/client.hpp"
#include "tevik/runtime/async_lock.hpp"
#include "tevik/runtime/loop.hpp"
#include "tevik/sio/server.hpp"

namespace tevik::log::commands {

// The module logger "tevik.log.commands.livecore".
logging::Logger& livecore_logger();

inline constexpr const char* LIVEVIEW_NAMESPACE = "/liveview";
// A "files" command lists the run directory again this often while the reporter is connected.
// A later "files" of the same client is answered at once, and the interval goes on from there.
// TEVIK_LIVE_FILES_MS (milliseconds) replaces it, for tests only.
inline constexpr std::chrono::seconds FILES_INTERVAL{10};
// With keep-alive, the end of the run looks for the run's archive this many times, a pause
// apart: the job runner writes the zip around the end of the test suite. A zip found that
// does not open yet is being written still, and is looked at again on the next try.
// TEVIK_ARCHIVE_SEARCH_TRIES (a count) replaces the tries, for tests only.
inline constexpr int ARCHIVE_SEARCH_TRIES = 90;
inline constexpr std::chrono::seconds ARCHIVE_SEARCH_PAUSE{1};

// What one look for the run's archive saw below `root` (the "archive" folder beside the run's
// "runinfo" folder): of the files `name` at any depth, in the order listed, the first that
// opens as a whole zip (its central directory found and read), and for each listed before it
// the path and why it did not open. Announced before it is whole, the run's result would fail
// to open. Blocking: run it on the worker pool.
struct RunArchiveLook {
    std::optional<std::string> whole;
    std::vector<std::pair<std::string, std::string>> unopened;
};
RunArchiveLook look_for_run_archive(const std::string& root, const std::string& name);

// Follows (tails of task logs, files and section logs) running at once, for one client and
// for the whole viewer. Each holds a `tail` child and TailingFile::DESCRIPTORS descriptors:
// unbounded, one client could take every descriptor of the viewer, which then accepts no
// connection at all. A page follows one log at a time: 16 leave a client room to spare, 256
// many pages. Where the limit of open files cannot fit them, fit_follows lowers both at start
// (logs.cpp shares out what the limit leaves).
inline constexpr std::size_t MAX_FOLLOWS_PER_CLIENT = 16;
inline constexpr std::size_t MAX_FOLLOWS = 256;

// One running follow, with its stop flag. A stop by the section's stop event is tested when
// the next chunk arrives; a stop by the client ends the follow at once.
struct TailingRecord {
    bool stop_tailing = false;
    // A section-log tail stopped by its section's stop event: that event's LiveSectionRecord,
    // kept when the client stops the follow too, whose stored log it then still gets. Shared
    // with the kept suite: a record may hold a whole log.
    parser::Record data;
    // Where it is kept: the client's session id, the event name, the name as the client sent
    // it (the key in tailing_records) and what that name resolves to (the key among the
    // client's follows: a file's canonical path, or the section id).
    std::string sid, event_name, name, followed;
    // Set once the follow has ended, or must end now without waiting for a chunk: the client
    // stopped it, a later follow of the same file by the same client took its place, or the
    // client left. Its `tail` child ends with it.
    bool ended = false;
    std::weak_ptr<TailingFile> follow;
};

// Event name ("tasklog", "readfile", "section_log"), then the tailed name (the file name as
// the client sent it, or the section id), then the client's session id. Only running follows
// have a record.
using TailingRecords =
    std::map<std::string, std::map<std::string, std::map<std::string, std::shared_ptr<TailingRecord>>>>;

class LiveViewSIO {
public:
    struct Options {
        // The running job's run directory; none or empty: archive mode, no channel at all.
        std::optional<std::string> runinfo_dir;
        // Whether the end of the run waits for the run's archive and registers it.
        bool keep_alive = false;
    };

    // In live mode: the attributes below, the Socket.IO server attached to `app`, the HTTP,
    // Socket.IO and transport loggers set one level above the root logger's, the start-up
    // hook connect_and_subscribe and the clean-up hook unsubscribe_and_disconnect, and the
    // handlers of "liveview", "disconnect_request", connect and disconnect on "/liveview".
    LiveViewSIO(http::Application& app, Options options);
    virtual ~LiveViewSIO();
    LiveViewSIO(const LiveViewSIO&) = delete;
    LiveViewSIO& operator=(const LiveViewSIO&) = delete;

    // "tasklog" and "readfile": the file's last 21 lines, then what is appended, until a
    // "stop_tailing", the end of the follow or the client's leaving.
    // The file name ("TaskLog.Task-1" when `data` is absent) is confined to the run directory;
    // one that cannot be read fails the command, and so does a follow beyond the bounds.
    // Every spelling of one file is one follow: a second follow of it by the same client ends
    // the first. Messages name the file as the client did.
    runtime::Task<void> liveview_tasklog(std::string sid, Json message);
    // Clean-up: ends the subscription and closes the reporter client.
    runtime::Task<void> unsubscribe_and_disconnect();
    // Start-up: connects the reporter client (OSError when nothing listens, which fails the
    // start) and starts the subscription of print_section and, unobserved, a first snapshot.
    // A subscription that ends before "stop_testsuite" and not by the viewer's clean-up means
    // the reporter is gone, which every client that takes the sections is told.
    runtime::Task<void> connect_and_subscribe();
    // One reporter event: its record goes to every client; a stop ends the section-log tails
    // of its section; "stop_testsuite" ends the run (the archive, "terminate", the client
    // closed). The end of the run follows the event's own name, also when its record is a
    // translation error.
    runtime::Task<void> print_section(Json section);
    // "section_log": a running section is followed from its start until its stop event, then
    // its stored log is sent; a finished section, or any page request (`limit`, `offset`),
    // gets the stored log at once.
    runtime::Task<void> liveview_section_log(std::string sid, Json message);
    // "files": the run directory's listing now and every FILES_INTERVAL while the reporter's
    // connection is open and the client stays; nothing once the connection has closed at the
    // end of the run or by the viewer's clean-up, one listing once the reporter is gone. One
    // loop a client: a later "files" while its loop runs is answered at once (or fails on its
    // own), and the loop's next listing comes an interval after it. Every client's listings
    // come from walks of the run directory that they share, one at a time for a client, the
    // newest once it has read the one before (Listings, liveshare.hpp).
    runtime::Task<void> liveview_files(std::string sid, Json message);
    runtime::Task<void> liveview_readfile(std::string sid, Json message);
    // The descriptors that the follows take at their bounds; none in archive mode.
    std::size_t follow_descriptors() const;
    // At start, where the limit of open files leaves room for fewer than MAX_FOLLOWS: the
    // viewer follows at most `follows` at once, a client at most MAX_FOLLOWS_PER_CLIENT of them.
    void fit_follows(std::size_t follows);
    // Registers a fresh record for this client's follow of `name`, which stands for
    // `followed` (the name itself when empty); an earlier follow of the same by the same
    // client ends now. Returns the new record. ValueError beyond the follow bounds (those of
    // fit_follows, else MAX_FOLLOWS_PER_CLIENT and MAX_FOLLOWS), and for a client that has
    // left: then nothing is registered.
    std::shared_ptr<TailingRecord> _start_tailing(const std::string& sid, const std::string& name,
                                                  const std::string& event_name, std::string followed = {});
    // "stop_tailing" {event_name, name}: ends that follow of this client now, `tail` child and
    // record included. A section-log follow then sends what was already due: the stored log
    // of the final record when the section's stop event had come, else the stored log of the
    // client's record unless its result is "running". Never answered; a request that names no
    // follow of this client, or is malformed, is dropped.
    runtime::Task<void> liveview_stop_tailing(std::string sid, Json message);
    // The client's record of that tail when a stop was asked for it, its follow ended and the
    // record forgotten; else null.
    std::shared_ptr<TailingRecord> _check_stop(const std::string& sid, const std::string& name,
                                               const std::string& event_name);
    // The test suite so far as LiveSectionRecord maps, from a snapshot taken on the pool, as
    // the "get_testsuite" reply that holds them, encoded there once for every asker. One
    // snapshot is taken at a time: while it runs, later askers wait for it and share its
    // result or failure, so that a slow reporter holds one worker of the pool, not one for
    // each asker, and a page waits for one snapshot at most. An asker that joined after it
    // began gets the suite as kept once it is in (the snapshot and the events since), which
    // holds the sections broadcast before its join. Each snapshot is also taken into the
    // suite kept for the time after the reporter. OSError once the reporter is gone.
    runtime::Task<sio::Message> get_testsuite_impl();
    // The test suite so far; once the reporter is gone, the suite as kept followed by the
    // reporter_gone word, or, with no snapshot ever taken, get_testsuite_impl's failure.
    runtime::Task<void> liveview_get_testsuite(std::string sid, Json message);
    // The command dispatch: the command's operation awaited to its end; a missing, unsupported
    // or failed command is answered with an "error" message. A message that is no map fails
    // the event unanswered.
    runtime::Task<void> liveview(std::string sid, Json message);
    // Ends this client's session of "/liveview".
    runtime::Task<void> disconnect_request(std::string sid);
    // The greeting, to the joining client only, saying where the run stands to one that takes
    // the run's sections; then, to such a client, the word that the reporter is gone, when it
    // is, and the run's end, when it was told. `auth` says what the client takes of the run's
    // sections (above).
    runtime::Task<void> connect(std::string sid, Json auth);
    // However the client left: every follow it owns ends now, `tail` children and records
    // included, and so does its "files" loop.
    void disconnect(const std::string& sid);

    // Live mode only; in archive mode they stay empty.
    std::optional<std::string> runinfo_dir;
    bool keep_alive = false;
    // Shared with the walks of the run directory under way.
    std::shared_ptr<RunInfoFileHandler> runinfo_handler;
    std::shared_ptr<parser::SectionHandler> section_handler;
    TailingRecords tailing_records;
    std::unique_ptr<sio::Server> sio;
    // Made by connect_and_subscribe.
    std::shared_ptr<reporter::ReportClient> reportclient;

protected:
    // Registers the run's archive (a zip path) with the server's catalogue and makes it the
    // server's result (res_uuid); returns its identifier.
    virtual std::string register_run_archive(const std::string& path) = 0;

private:
    struct Client;

    // The client's state, made on first use while it is connected; null once it has left.
    std::shared_ptr<Client> client_of(const std::string& sid);
    // Ends the follow of `record` (its `tail` child now) and forgets it; nothing when it has
    // ended already.
    void end_follow(const std::shared_ptr<TailingRecord>& record) noexcept;
    // The tail of `filename` from byte `start_bytes` that `record` (just registered) stands
    // for: "tail_start", then each chunk sent as message(chunk), until a stop (stop_tailing
    // set), the end of the follow, or an end from outside (record->ended). The `tail` child
    // and the record end with the tail.
    runtime::Task<void> follow(std::shared_ptr<TailingRecord> record, std::string filename, std::int64_t start_bytes,
                               std::function<sio::Message(std::string_view chunk)> message);
    runtime::Task<void> tail_file(std::string sid, Json message, std::string event_name, std::string name_key);
    // The stored log of a section: its whole span, or the page it asks for.
    runtime::Task<void> send_stored_log(std::string sid, const Json& section, const std::string& section_id,
                                        const std::string& logfile);
    runtime::Task<void> end_of_run();
    // Where the run stands for the listings: the reporter's connection open, closed at the end
    // of the run or by the viewer's clean-up, or the reporter gone.
    Listings::Run run_state() const;
    // The subscription of print_section to its end; then, unless the end was expected, the
    // reporter is gone.
    runtime::Task<void> follow_reporter();
    // Keeps `why` as the reason the reporter is gone and tells every greeted client that takes
    // the sections.
    runtime::Task<void> reporter_is_gone(std::string why);
    // The word that the reporter is gone, to one client, after the sections it missed: every
    // path that tells it goes through here.
    runtime::Task<void> tell_reporter_gone(std::string sid);
    // Where the run stands, as a greeting says it: "going", "reporter_gone" or "ended".
    const char* run_stands() const;
    // With keep-alive, once the reporter is gone: the run's archive, when the job writes it
    // still (its reporter hung up on a viewer that fell silent, at the end of a run that went
    // well), is registered and every client told the run's end with it, as at the end of the
    // run; nothing when no archive comes within the search's tries.
    runtime::Task<void> archive_after_reporter();
    // The "error" message that tells a client the reporter is gone.
    Json reporter_gone_word() const;
    // The run's zip below the "archive" folder beside the run's "runinfo" folder, once it opens
    // as a whole zip (look_for_run_archive), or none after the search's tries: then a warning
    // says why, for every caller.
    runtime::Task<std::optional<std::string>> find_run_archive();
    // The event "liveview" to one client, or to every client when `sid` is empty.
    runtime::Task<void> send(Json message, std::string sid);
    runtime::Task<void> send(sio::Message message, std::string sid);
    // One reply to the client once its turn has come (ChannelClient::answer); nothing once it
    // has left.
    runtime::Task<void> answer(std::string sid, ChannelClient::Build build);

    // The connected clients that have been greeted or have asked for a follow or a listing,
    // by session id.
    std::map<std::string, std::shared_ptr<Client>> clients_;
    std::shared_ptr<SnapshotFlights> snapshots_;
    // Every client's "files".
    std::unique_ptr<Listings> listings_;
    // The test suite as its last snapshot and the section events after it make it: what
    // "get_testsuite" answers once no snapshot can be taken. Shared with the snapshots in flight.
    std::shared_ptr<parser::KeptTestSuite> kept_suite_;
    // The "get_testsuite" reply of the suite as kept, encoded once for as long as it stays so:
    // for the askers that joined while a snapshot was taken, and for every asker once the run
    // has ended or the reporter is gone.
    std::shared_ptr<KeptSuiteReply> kept_reply_;
    // The run's sections and its end to every client, the clients behind caught up.
    std::unique_ptr<Broadcast> broadcast_;
    // Tries of find_run_archive.
    int archive_search_tries_ = ARCHIVE_SEARCH_TRIES;
    // The follow bounds in force.
    std::size_t max_follows_ = MAX_FOLLOWS;
    std::size_t max_follows_per_client_ = MAX_FOLLOWS_PER_CLIENT;
    // A snapshot's bounds; TEVIK_SNAPSHOT_SILENCE_MS (milliseconds) replaces the reporter's
    // silence allowed (reporter::EXPLORER_SILENCE), for tests only.
    reporter::ExplorerBounds snapshot_bounds_;
    // Set when the subscription is to end: "stop_testsuite" came, or the viewer cleans up.
    bool reporter_end_expected_ = false;
    // "stop_testsuite" came: the kept suite is the run's as it ended.
    bool run_ended_ = false;
    // Why the reporter is gone, once its subscription ended otherwise.
    std::optional<std::string> reporter_gone_;
    // With keep-alive, the run's archive came after the reporter went: its end is told as at
    // the end of the run.
    bool archived_after_reporter_ = false;
    // False once the channel is destroyed: the subscription's task may resume after that.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tevik::log::commands
