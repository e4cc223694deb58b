/*
 * Drives the command dispatcher as the page would: a command name and its JSON arguments go in,
 * and the answer comes back through a responder into a slot the test waits on. The fixture builds
 * the app state, task pool and update checker, with a microphone that is missing and a file dialog
 * each test can replace. Tests go in by two doors: send calls the dispatcher directly and tells
 * whether the name was known, while ask goes through the shell's handler and returns the answer.
 * Some commands answer on the calling thread and others from the pool, so what a command did is
 * judged only after the slot has been waited on.
 */
#include "apps/studio/src/commands/dispatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/dispatch_call.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "apps/studio/src/updates/update.h"
#include "platform/audio/test_capture.h"

namespace quenlo::shell {
// Lives in the namespace of Answer so that argument-dependent lookup finds it from inside gtest's
// templates and from the comparison of an optional Answer with an Answer.
bool operator==(const Answer& a, const Answer& b) { return a.kind == b.kind && a.data == b.data; }
// gtest finds this by the same lookup and uses it when a comparison fails. The data is cut to 200
// bytes so that an audio answer doesn't flood the log.
void PrintTo(const Answer& a, std::ostream* os) {
    // Indexed by the number of the kind, so the order must follow the enumerators of Answer::Kind.
    // A new kind needs an entry here and in describe, or the index runs past the end.
    const char* kinds[] = {"json", "bytes", "failure", "error"};
    *os << kinds[static_cast<int>(a.kind)] << " " << a.data.substr(0, 200);
}
}  // namespace quenlo::shell

namespace quenlo {
namespace {

using namespace std::chrono_literals;
using shell::Answer;

// What the page sends: each command's name with its argument keys and kinds, in the order they
// are read. The page in ui/ calls the commands with exactly these, so this list is kept apart from
// the table on purpose: a row changed by accident there fails here instead of on the page.
struct WireRow {
    std::string_view name;
    // Compared with the table's row position by position, so the order matters as much as the keys
    // and kinds.
    std::vector<CommandArg> args;
};
// Short names keep each command on one line below. The kinds with a leading O are optional: a
// missing key or null is accepted, but a value of the wrong type is still refused.
constexpr ArgKind T = ArgKind::text, OT = ArgKind::optional_text, F = ArgKind::flag,
                  OF = ArgKind::optional_flag, W = ArgKind::whole, OW = ArgKind::optional_whole,
                  D = ArgKind::decimal, TL = ArgKind::texts, PL = ArgKind::pronunciations,
                  HK = ArgKind::history_keep;
// The rows can stand in any order, since each is looked up by name. Their number must equal the
// table's, so a new command needs a row here too.
const std::vector<WireRow> kWire = {
    {"listen", {{"text", T}, {"from", OW}, {"record", OF}}},
    {"try_voice", {{"id", T}, {"text", T}}},
    {"get_status", {}},
    {"get_info", {}},
    {"set_ui_language", {{"lang", T}}},
    {"set_reading_languages", {{"langs", TL}}},
    {"retry_download", {}},
    {"set_clip_auto_paste", {{"enabled", F}}},
    {"set_shortcut_enabled", {{"action", T}, {"enabled", F}}},
    {"set_agent_voice", {{"agent", T}, {"voice", T}}},
    {"save_agent_quiet", {{"hours", F}, {"from", T}, {"to", T}, {"watching", F}}},
    {"conversation_cast", {{"text", T}}},
    {"audiobook_folder_label", {}},
    {"ocr_clipboard", {}},
    {"set_cast_voice", {{"speaker", T}, {"voice", T}}},
    {"set_conversations", {{"enabled", F}}},
    {"start_recording", {}},
    {"stop_recording", {}},
    {"save_agent_settings", {{"enabled", F}, {"reply", T}, {"voice", OT}, {"alerts", OF}}},
    {"agent_details", {}},
    {"agent_test", {}},
    {"update_status", {}},
    {"set_auto_update", {{"enabled", F}}},
    {"library_list", {}},
    {"library_set_position", {{"id", T}, {"position", W}, {"finished", F}}},
    {"library_delete", {{"id", T}}},
    {"audiobook_list", {}},
    {"audiobook_reveal", {{"id", T}}},
    {"audiobook_tracks", {{"id", T}}},
    {"set_active_voice", {{"id", T}}},
    {"rename_voice", {{"id", T}, {"name", T}}},
    {"delete_voice", {{"id", T}}},
    {"save_settings", {{"speed", D}, {"pronunciations", PL}}},
    {"set_autostart", {{"enabled", F}}},
    {"set_shortcut", {{"action", T}, {"accel", T}}},
    {"reset_shortcuts", {}},
    {"set_shortcuts_paused", {{"paused", F}}},
    {"stop_listening", {}},
    {"pause_listening", {{"paused", F}}},
    {"generate", {{"text", T}}},
    {"cancel_generate", {}},
    {"list_history", {{"first", OW}, {"after", OT}}},
    {"history_rows", {{"first", OW}, {"after", OT}, {"unless", OW}}},
    {"history_speak", {{"id", T}}},
    {"delete_history", {{"id", T}}},
    {"clear_history", {}},
    {"history_keep_preview", {{"keep", HK}}},
    {"history_usage", {}},
    {"set_history_keep", {{"keep", HK}}},
    {"audiobook_start", {{"docId", T}, {"voiceId", T}, {"format", T}}},
    {"audiobook_pause", {{"id", T}}},
    {"audiobook_resume", {{"id", T}}},
    {"audiobook_delete", {{"id", T}}},
    {"audiobook_choose_folder", {}},
    {"import_recording", {}},
    {"pending_audio", {}},
    {"check_clip", {}},
    {"create_voice", {{"name", T}, {"transcript", T}, {"consent", T}}},
    {"voice_preview", {{"id", T}, {"lang", T}}},
    {"history_audio", {{"id", T}}},
    {"history_audio_file", {{"id", T}}},
    {"copy_history", {{"id", T}}},
    {"save_history", {{"id", T}, {"format", T}}},
    {"open_document", {{"path", OT}, {"stream", OT}}},
    {"library_open", {{"id", T}}},
    {"connect_agent", {{"name", T}}},
    {"disconnect_agent", {{"name", T}}},
    {"check_update", {}},
    {"install_update", {}},
};

// A value each kind accepts.
std::string valid_json(ArgKind kind) {
    switch (kind) {
        case ArgKind::text:
            return R"("a")";
        case ArgKind::optional_text:
            return R"("a")";
        case ArgKind::flag:
        case ArgKind::optional_flag:
            return "true";
        case ArgKind::whole:
        case ArgKind::optional_whole:
            return "1";
        case ArgKind::decimal:
            return "1.5";
        case ArgKind::texts:
            return R"(["en"])";
        case ArgKind::pronunciations:
            return R"([{"word":"a","say":"b"}])";
        case ArgKind::history_keep:
            // All four fields are given because the reader refuses a record that lacks one.
            return R"({"keep_all":false,"max_items":1,"max_mb":2,"max_days":3})";
    }
    // Reached only by a kind that has no case above. The switch has no default, so a compiler that
    // warns about unhandled enumerators can point at the gap.
    return "null";
}

// Builds one JSON object with every argument, the optional ones included. The arguments of
// set_shortcut_enabled give {"action":"a","enabled":true}, and a command without arguments gives
// {}.
std::string valid_args(std::span<const CommandArg> args) {
    std::string out = "{";
    for (const auto& a : args) {
        // A length above 1 means that something follows the opening brace, so the comma goes
        // before each argument except the first.
        if (out.size() > 1) out += ',';
        out += fmt::format(R"("{}":{})", a.key, valid_json(a.kind));
    }
    return out + "}";
}

// What reached the page, and on which thread.
using Slot = AnswerSlot;

// Takes the optional itself, so that a call that got no answer can be printed in a failure message
// as well.
std::string describe(const std::optional<Answer>& a) {
    if (!a) return "no answer";
    const char* kinds[] = {"json", "bytes", "failure", "error"};
    return fmt::format("{} {}", kinds[static_cast<int>(a->kind)], a->data.substr(0, 200));
}

// The text is compared byte for byte, so the expected JSON must have the same key order and
// spacing as the command's output.
Answer json(std::string text) { return {Answer::Kind::json, std::move(text)}; }
// The shell's own refusal, as plain text.
Answer error(std::string text) { return {Answer::Kind::error, std::move(text)}; }
// A command's failure, by the lines of its record (see `lines_of`).
Answer failed(std::string lines) { return {Answer::Kind::failure, std::move(lines)}; }
// A failure none of whose words is ours: the general sentence leads, translated.
Answer arg_failed(std::string text) {
    // Gives the form in which lines_of leaves a failure: arg_failed("no preview") is the general
    // sentence on the first line and "no preview" on the second.
    return failed(mark(kGeneralFailure) + "\n" + std::move(text));
}
// A failure's record as its lines, one a line; any other answer as it is.
std::optional<Answer> lines_of(std::optional<Answer> a) {
    // An empty optional passes through unchanged, so a call that got no answer fails its
    // comparison instead of being dereferenced.
    if (a && a->kind == Answer::Kind::failure) a->data = failure_lines(a->data);
    return a;
}

// The order of the members matters: env_ holds references and pointers to those declared before
// it, and handler_ is made from env_.
class Dispatch : public testing::Test {
  protected:
    // Makes start_recording fail the same way on every machine, whether or not it has a
    // microphone.
    Dispatch() { mic_->set_missing(true); }
    // Members are destroyed in reverse order, so without this line env_ and updates_ would be gone
    // before the pool that may still be running their tasks.
    ~Dispatch() override { pool_.reset(); }  // its tasks use env_

    // Holds what the dispatcher returned and the slot the answer goes to, which may still be empty
    // when send returns.
    struct Sent {
        bool known;
        std::shared_ptr<Slot> slot;
    };
    Sent send(std::string_view name, std::string args, bool bytes = false) {
        // The responder keeps its own reference, so an answer that arrives after the test has
        // stopped waiting still has a live slot to land in.
        auto slot = std::make_shared<Slot>();
        shell::CommandCall call{"main", std::string(name), bytes, std::move(args),
                                shell::Responder([slot](Answer a) { slot->set(std::move(a)); })};
        // The call is passed as an lvalue: a known name has its contents moved out, while an
        // unknown one is left whole so that the shell can still answer it.
        const bool known = dispatch_command(env_, call);
        // A responder that was moved from counts as answered, even while its task is still waiting
        // in the pool. So this must equal known: true for a call that was taken, false for one
        // left with the caller.
        EXPECT_EQ(known, call.responder.answered()) << name << ": taken calls are moved out";
        if (!known) {
            EXPECT_EQ(slot->count(), 0) << name << ": an unknown call stays unanswered";
        }
        return {known, slot};
    }
    // Through the shell's handler, so unknown names get their answer too.
    std::optional<Answer> ask(std::string_view name, std::string args, bool bytes = false) {
        auto slot = std::make_shared<Slot>();
        handler_(
            shell::CommandCall{"main", std::string(name), bytes, std::move(args),
                               shell::Responder([slot](Answer a) { slot->set(std::move(a)); })});
        // Failures are turned into lines here, so expectations are built with failed and
        // arg_failed instead of the encoded record.
        return lines_of(slot->wait());
    }

    // gtest sets the current test before it constructs the fixture, so the pointer isn't null
    // here.
    TestApp app_{testing::UnitTest::GetInstance()->current_test_info()->name()};
    // One sink serves both the app handle and the recorder.
    std::shared_ptr<RecordingSink> events_ = std::make_shared<RecordingSink>();
    std::shared_ptr<audio::TestCapture> mic_ =
        audio::TestCapture::create({48000, 1, audio::SampleFormat::F32});
    // By default the dialog succeeds with no file chosen, which is not an error. A test that needs
    // another dialog must assign it before sending the call, since a pool thread may read it from
    // then on.
    std::function<Result<std::optional<std::filesystem::path>>()> dialog_ = [] {
        return Result<std::optional<std::filesystem::path>>(std::nullopt);
    };
    // Atomic because several pool threads can have a dialog open at the same time.
    std::atomic<int> dialogs_ = 0;
    // Held by pointer so that the destructor can end it ahead of the other members.
    std::unique_ptr<TaskPool> pool_ = std::make_unique<TaskPool>();
    // No update endpoint: every check fails at once.
    Updates updates_{"1.2.0", UpdateEnv::system({})};
    // The app's text function is mark, which is why the sentences expected in the tests are
    // wrapped in mark too. The dialog is reached through this, so replacing dialog_ later takes
    // effect without rebuilding env_.
    CommandEnv env_{
        .app = AppHandle{app_.state(), *events_, [](std::string_view t) { return mark(t); },
                         [](std::string, std::string) {}, nullptr, &updates_},
        .open_dialog =
            [this](const FileFilter&) {
                // Counted before the dialog runs, so one that blocks or throws is counted as well.
                ++dialogs_;
                return dialog_();
            },
        .recorder = RecorderEnv{events_, mic_->host()},
        .tasks = *pool_,
    };
    shell::CommandHandler handler_ = command_handler(env_);
};

// The first loop holds each row of kWire against the table. The second goes through the table for
// what kWire doesn't record: the body, the kind of answer and whether the command is a task.
TEST_F(Dispatch, TheTableIsTheFrontEndsTable) {
    const auto table = command_table();
    // Catches a command that is in the table but not in kWire, which the loop over kWire could not
    // notice.
    ASSERT_EQ(table.size(), kWire.size());
    std::size_t tasks = 0;
    for (const WireRow& wire : kWire) {
        SCOPED_TRACE(wire.name);
        const CommandInfo* row = find_command(wire.name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->name, wire.name);
        // Fatal, because the loop below uses one index for both lists.
        ASSERT_EQ(row->arguments().size(), wire.args.size());
        for (std::size_t a = 0; a < wire.args.size(); ++a) {
            EXPECT_EQ(row->arguments()[a].key, wire.args[a].key);
            EXPECT_EQ(row->arguments()[a].kind, wire.args[a].kind);
        }
    }
    for (const CommandInfo& row : table) {
        SCOPED_TRACE(row.name);
        // Compares addresses, not names, so of two rows with the same name at least one would fail
        // here.
        EXPECT_EQ(find_command(row.name), &row);
        EXPECT_NE(row.body, nullptr);
        // The commands whose successful answer is raw audio instead of JSON; a new one must be
        // added to this condition.
        const bool bytes = row.name == "pending_audio" || row.name == "voice_preview" ||
                           row.name == "history_audio";
        EXPECT_EQ(row.answer, bytes ? AnswerKind::bytes : AnswerKind::json);
        tasks += row.task;
    }
    // Pins how many commands run on the pool, so moving one to or from the calling thread has to
    // be reflected here. Two commands changing places would leave the sum the same.
    EXPECT_EQ(tasks, 27u);
}

TEST_F(Dispatch, MatchingIsExactByteForByte) {
    for (const CommandInfo& row : command_table()) {
        std::string name(row.name);
        // Near misses in length: one byte more, one byte less and a trailing zero byte. The middle
        // check also means that no command may be named like another without its last letter.
        EXPECT_EQ(find_command(name + " "), nullptr);
        EXPECT_EQ(find_command(name.substr(0, name.size() - 1)), nullptr);
        // Built with a count because adding the literal "\0" would append nothing: as a C string
        // it is empty.
        EXPECT_EQ(find_command(name + std::string(1, '\0')), nullptr);
        for (std::size_t i = 0; i < name.size(); ++i) {
            // For the letter l these give L, m and a byte outside ASCII. They catch matching that
            // ignores case, compares only part of a name or drops the high bit.
            for (char flip : {char(name[i] ^ 0x20), char(name[i] ^ 0x01), char(name[i] | 0x80)}) {
                std::string other = name;
                other[i] = flip;
                const CommandInfo* hit = find_command(other);
                // A changed name could happen to be another command's, so a hit is accepted when
                // it matches the changed name exactly.
                EXPECT_TRUE(hit == nullptr || hit->name == other) << other;
            }
        }
    }
    // Odd lengths: nothing at all, the longest name in kWire (23 bytes) with one byte added, and
    // 64 bytes.
    EXPECT_EQ(find_command(""), nullptr);
    EXPECT_EQ(find_command("audiobook_choose_folder_"), nullptr);
    EXPECT_EQ(find_command(std::string(64, 'a')), nullptr);
}

// The dispatcher only returns false; the text comes from the shell's handler. The name is repeated
// as sent, so a trailing space or an empty name leaves two spaces in a row. The kind is error, so
// there is no failure record to split into lines.
TEST_F(Dispatch, UnknownNamesAreLeftToTheShell) {
    EXPECT_FALSE(send("Listen", "{}").known);
    EXPECT_EQ(ask("Listen", "{}"), error("Command Listen not found"));
    EXPECT_EQ(ask("listen ", "{}"), error("Command listen  not found"));
    EXPECT_EQ(ask("", "{}"), error("Command  not found"));
}

// The first bad argument in reading order decides the error: {"position":3} lacks both id and
// finished, and id is named. All cases share one app, so none may set an active voice, or listen
// would no longer answer with listen_ran.
TEST_F(Dispatch, ArgumentsAreReadInOrderWithTheirExactErrors) {
    // With no active voice the body of listen answers at once, so its arguments were read.
    const std::string listen_ran = mark("Set up a voice first.");
    // The answer is the text without the general sentence, which the loop adds where it belongs.
    // The json flag marks calls that succeed.
    struct Case {
        std::string_view name;
        std::string args;
        std::string answer;
        bool json = false;
    };
    // Record fields are judged in their own order, not as written: {"say":1} is refused for its
    // missing word, and a keep without max_items for that before its max_mb of "x". In a list the
    // first bad element decides. A record may also be an array of its fields, so in [true,1,-2,0]
    // the -2 falls on max_mb. A key repeated inside a record is refused, while an unknown argument
    // such as extra is ignored.
    const std::vector<Case> cases = {
        {"listen", "{}",
         "invalid args `text` for command `listen`: command listen missing required key text"},
        {"listen", R"({"text":5})",
         "invalid args `text` for command `listen`: invalid type: integer `5`, expected a string"},
        {"listen", R"({"text":"Hello"})", listen_ran},
        {"listen", R"({"text":"Hello","from":null,"record":null})", listen_ran},
        {"listen", R"({"text":"Hello","from":"2"})",
         "invalid args `from` for command `listen`: invalid type: string \"2\", expected u64"},
        {"listen", R"({"text":null})",
         "invalid args `text` for command `listen`: invalid type: null, expected a string"},
        {"library_set_position", R"({"position":3})",
         "invalid args `id` for command `library_set_position`: command library_set_position "
         "missing required key id"},
        {"library_set_position", R"({"id":"d","position":1.5,"finished":false})",
         "invalid args `position` for command `library_set_position`: invalid type: floating "
         "point `1.5`, expected u64"},
        {"library_set_position", R"({"id":"d","position":-1,"finished":false})",
         "invalid args `position` for command `library_set_position`: invalid value: integer "
         "`-1`, expected u64"},
        {"library_set_position", R"({"id":"d","position":18446744073709551615,"finished":false})",
         mark("That document isn't in the library any more.") + "\n" +
             mark("The file or folder isn't there.")},
        {"save_settings", R"({"speed":1,"pronunciations":[]})", "null", true},
        {"save_settings", R"({"speed":"1","pronunciations":[]})",
         "invalid args `speed` for command `save_settings`: invalid type: string \"1\", expected "
         "f32"},
        {"save_settings", R"({"speed":1,"pronunciations":[{"word":"a"}]})",
         "invalid args `pronunciations` for command `save_settings`: missing field `say`"},
        {"save_settings",
         R"({"speed":1,"pronunciations":[{"word":"a","say":"b"},{"word":5},{"say":1}]})",
         "invalid args `pronunciations` for command `save_settings`: invalid type: integer `5`, "
         "expected a string"},
        {"save_settings", R"({"speed":1,"pronunciations":[{"say":1}]})",
         "invalid args `pronunciations` for command `save_settings`: missing field `word`"},
        {"save_settings", R"({"speed":1,"pronunciations":[["a",null]]})",
         "invalid args `pronunciations` for command `save_settings`: invalid type: null, "
         "expected a string"},
        {"save_settings", R"({"speed":1,"pronunciations":["x"]})",
         "invalid args `pronunciations` for command `save_settings`: invalid type: string, "
         "expected struct Pronunciation"},
        {"save_settings", R"({"speed":1,"pronunciations":[["a","b","c"]]})",
         "invalid args `pronunciations` for command `save_settings`: invalid length 3, expected "
         "struct Pronunciation with 2 elements"},
        {"save_settings", R"({"speed":1,"pronunciations":{"word":"a","say":"b"}})",
         "invalid args `pronunciations` for command `save_settings`: invalid type for "
         "`pronunciations`: expected a list"},
        {"set_autostart", R"({"enabled":"true"})",
         "invalid args `enabled` for command `set_autostart`: invalid type: string \"true\", "
         "expected a boolean"},
        {"set_reading_languages", R"({"langs":"fr"})",
         "invalid args `langs` for command `set_reading_languages`: invalid type: string \"fr\", "
         "expected a sequence"},
        {"set_reading_languages", R"({"langs":["fr",3,null]})",
         "invalid args `langs` for command `set_reading_languages`: invalid type: integer `3`, "
         "expected a string"},
        {"set_history_keep",
         R"({"keep":{"keep_all":true,"max_items":4294967296,"max_mb":1,"max_days":1}})",
         "invalid args `keep` for command `set_history_keep`: invalid value: integer "
         "`4294967296`, expected u32"},
        {"set_history_keep", R"({"keep":[true,1,-2,0]})",
         "invalid args `keep` for command `set_history_keep`: invalid value: integer `-2`, "
         "expected u32"},
        {"set_history_keep", R"({"keep":5})",
         "invalid args `keep` for command `set_history_keep`: invalid type: number, expected "
         "struct HistoryKeep"},
        {"set_history_keep", R"({"keep":[true,1,2]})",
         "invalid args `keep` for command `set_history_keep`: invalid length 3, expected struct "
         "HistoryKeep with 4 elements"},
        {"set_history_keep", R"({"keep":{"keep_all":true,"max_items":1,"max_items":2,"max_mb":1}})",
         "invalid args `keep` for command `set_history_keep`: duplicate field `max_items`"},
        {"set_history_keep", R"({"keep":{"keep_all":true,"max_items":1,"max_mb":1}})",
         "invalid args `keep` for command `set_history_keep`: missing field `max_days`"},
        {"history_keep_preview", R"({"keep":{"keep_all":1,"max_items":1,"max_mb":1,"max_days":1}})",
         "invalid args `keep` for command `history_keep_preview`: invalid type: integer `1`, "
         "expected a boolean"},
        {"set_history_keep", R"({"keep":{"keep_all":true,"max_mb":"x","max_days":1}})",
         "invalid args `keep` for command `set_history_keep`: missing field `max_items`"},
        {"set_history_keep",
         R"({"keep":{"keep_all":true,"max_items":1.5,"max_mb":1,"max_days":1}})",
         "invalid args `keep` for command `set_history_keep`: invalid type: floating point "
         "`1.5`, expected u32"},
        {"conversation_cast", R"({"text":"Hi","extra":true})", "null", true},
        {"save_agent_settings", R"({"enabled":true,"reply":"off","voice":7})",
         "invalid args `voice` for command `save_agent_settings`: invalid type: integer `7`, "
         "expected a string"},
        {"listen", "[1]",
         "invalid args `text` for command `listen`: invalid type: sequence, expected a map"},
    };
    for (const auto& c : cases) {
        auto answer = ask(c.name, c.args);
        // The start of the text picks the expected form: an "invalid args" text stands under the
        // general sentence, while a command's own sentence leads its record itself.
        const bool ours = !c.answer.starts_with("invalid args");
        EXPECT_EQ(answer, c.json ? json(c.answer)
                          : ours ? failed(c.answer)
                                 : arg_failed(c.answer))
            << c.name << " " << c.args << ": " << describe(answer);
    }
}

// A key given twice counts with its last value, whichever of the two is the good one, both for
// the command the front end calls and for the reading of one argument.
TEST_F(Dispatch, AnArgumentGivenTwiceCountsWithItsLastValue) {
    const std::string listen_ran = mark("Set up a voice first.");
    // Reaching the body shows that the 5 was passed over without an error.
    EXPECT_EQ(ask("listen", R"({"text":5,"text":"Hello"})"), failed(listen_ran));
    EXPECT_EQ(ask("listen", R"({"text":"Hello","text":5})"),
              arg_failed("invalid args `text` for command `listen`: invalid type: integer `5`, "
                         "expected a string"));
    // The repeated keys don't stand side by side, and the last value is null, which an optional
    // argument accepts.
    EXPECT_EQ(ask("listen", R"({"text":"Hello","from":"2","record":true,"from":null})"),
              failed(listen_ran));

    struct Case {
        std::string payload;
        ArgKind kind;
        ArgValue value;
    };
    // The second case, 2 then 1, tells the last value from the largest. The fourth shows that a
    // final null empties an optional argument even after a text.
    const std::vector<Case> cases = {
        {R"({"n":1,"n":2})", ArgKind::whole, ArgValue(std::uint64_t{2})},
        {R"({"n":2,"x":0,"n":1})", ArgKind::whole, ArgValue(std::uint64_t{1})},
        {R"({"n":1,"n":2,"n":3})", ArgKind::whole, ArgValue(std::uint64_t{3})},
        {R"({"n":"a","n":null})", ArgKind::optional_text, ArgValue()},
        {R"({"n":null,"n":"b"})", ArgKind::optional_text, ArgValue(std::string("b"))},
    };
    for (const auto& c : cases) {
        Payload payload(c.payload, false);
        auto got = read_arg("c", "n", payload, c.kind);
        // Fatal, because the value is read next. gtest evaluates the message only on failure, so
        // error() isn't called on a good result.
        ASSERT_TRUE(got) << c.payload << ": " << got.error().chain();
        EXPECT_EQ(*got, c.value) << c.payload;
    }
}

TEST_F(Dispatch, ReadArgConvertsTheValues) {
    // The speed is written as a whole number but must come out as a float. n is the largest 64-bit
    // unsigned value, which a detour through a double would round up to 2^64. Both records are
    // given in their array form.
    Payload payload(R"({"speed":1,"n":18446744073709551615,"keep":[true,1,2,3],"p":[["w","s"]]})",
                    false);
    EXPECT_EQ(read_arg("c", "speed", payload, ArgKind::decimal), ArgValue(1.0f));
    EXPECT_EQ(read_arg("c", "n", payload, ArgKind::whole),
              ArgValue(std::uint64_t(18446744073709551615u)));
    EXPECT_EQ(read_arg("c", "keep", payload, ArgKind::history_keep),
              ArgValue(HistoryKeep{true, 1, 2, 3}));
    EXPECT_EQ(read_arg("c", "p", payload, ArgKind::pronunciations),
              ArgValue(std::vector<Pronunciation>{{"w", "s"}}));
    // A missing optional key gives the same empty value as null.
    EXPECT_EQ(read_arg("c", "gone", payload, ArgKind::optional_text), ArgValue());
}

// A value inside an argument that is a record is refused in the dispatcher's words, as a value
// of its own would be ("invalid value: {}, expected {}"), not in those of the record's reader,
// which name the field; the record's shape (a missing or repeated field, its length, a value that
// is no record) is refused with the reader's text, which settings.json's reader or the history
// store's give the same value.
TEST_F(Dispatch, RecordArgumentsAreRefusedInTheDispatchersWords) {
    struct Case {
        const char* value;
        std::string inner;  // empty: the record's reader's own text
    };
    const Case pronunciations[] = {
        {R"([{"word":"a"}])", ""},
        {R"([{"word":"a","say":2}])", "invalid type: integer `2`, expected a string"},
        {R"([["a"]])", ""},
        {R"([["a","b"],null])", ""},
        {R"([{"say":"b","word":[]}])", "invalid type: sequence, expected a string"},
        {R"([{"word":"a","word":"b"}])", ""},
        {R"([{"word":"a","say":"b"},{"word":true,"say":"c"}])",
         "invalid type: boolean `true`, expected a string"},
        {R"("x")", ""},
        {"null", ""},
    };
    for (const Case& c : pronunciations) {
        // Each value is valid JSON, so the parse can be dereferenced. The record's reader must
        // refuse it too, since its error text is the expectation wherever inner is empty.
        auto read = read_pronunciations(*parse_json(c.value));
        ASSERT_FALSE(read) << c.value;
        const std::string inner = c.inner.empty() ? read.error().chain() : c.inner;
        // Doubled braces are literal ones to fmt, so only the last pair is replaced. The speed is
        // valid, so reading gets as far as the pronunciations.
        EXPECT_EQ(
            ask("save_settings", fmt::format(R"({{"speed":1,"pronunciations":{}}})", c.value)),
            arg_failed(arg_error("pronunciations", "save_settings", inner)))
            << c.value;
    }
    const Case keeps[] = {
        {R"({"keep_all":true,"max_items":1,"max_mb":1})", ""},
        {R"({"keep_all":"yes","max_items":1,"max_mb":1,"max_days":1})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"keep_all":true,"max_items":1.5,"max_mb":1,"max_days":1})",
         "invalid type: floating point `1.5`, expected u32"},
        {R"({"keep_all":true,"max_items":1,"max_mb":-1,"max_days":1})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"keep_all":true,"max_items":1,"max_mb":1,"max_days":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"([true,1,1])", ""},
        {R"([true,1,1,"1"])", "invalid type: string \"1\", expected u32"},
        {R"("all")", ""},
    };
    for (const Case& c : keeps) {
        const Json v = *parse_json(c.value);
        // The array form has its own reader. Everything else, the plain string "all" included,
        // goes to the object reader, which words the refusal.
        auto read = v.is_array() ? read_history_keep_seq(v) : read_history_keep(v);
        ASSERT_FALSE(read) << c.value;
        const std::string inner = c.inner.empty() ? read.error().chain() : c.inner;
        // Both commands take the same kind of argument, but the error names the command, so each
        // is checked with its own name.
        for (std::string_view command : {"set_history_keep", "history_keep_preview"})
            EXPECT_EQ(ask(command, fmt::format(R"({{"keep":{}}})", c.value)),
                      arg_failed(arg_error("keep", command, inner)))
                << command << " " << c.value;
    }
}

TEST_F(Dispatch, BytesPayloadsDisturbOnlyCommandsWithArguments) {
    // get_status takes no arguments, so its payload is never looked at. This test leaves the
    // engine state alone, hence the loading answer.
    EXPECT_EQ(ask("get_status", "\x01\x02", true),
              json("{\"state\":\"loading\",\"message\":\"Getting ready\u2026\",\"done\":0,"
                   "\"total\":0,\"code\":\"\"}"));
    EXPECT_EQ(
        ask("listen", "\x01\x02", true),
        arg_failed("invalid args `text` for command `listen`: command listen expected a value for "
                   "key text but the IPC call used a bytes payload"));
}

TEST_F(Dispatch, EveryCommandIsKnownAndTasksAnswerFromThePool) {
    // With a failed engine, a command that needs it can still answer, as try_voice does with a
    // failure. The loop asks only that an answer comes, not that it is a success.
    app_.state().engine_state.replace(EngineFailed{"model broke"});
    for (const CommandInfo& row : command_table()) {
        // Valid arguments get each command past argument reading and into its body.
        auto sent = send(row.name, valid_args(row.arguments()));
        ASSERT_TRUE(sent.known) << row.name;
        // Must come before thread() and count() are read, because a task's answer is set from
        // another thread.
        auto answer = sent.slot->wait();
        ASSERT_TRUE(answer) << row.name;
        if (row.task)
            EXPECT_NE(sent.slot->thread(), std::this_thread::get_id()) << row.name;
        else
            EXPECT_EQ(sent.slot->thread(), std::this_thread::get_id()) << row.name;
        EXPECT_EQ(sent.slot->count(), 1) << row.name;
    }
    // connect_agent turned the local speech service on; it must not outlive this state.
    (void)set_agent_service(env_.app, false);
    // Polls up to 3000 times with 10 ms between, about 30 seconds, and stops as soon as no service
    // thread is left.
    for (int i = 0; i < 3000 && agent_service_threads() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(agent_service_threads(), 0u);
}

// The steps depend on their order: pending_audio is asked before and after a recording is put in
// place, and the dialog count is taken once exactly two commands have opened it.
TEST_F(Dispatch, TheBuiltBodiesAreWired) {
    app_.state().engine_state.replace(EngineFailed{"model broke"});
    EXPECT_EQ(ask("get_status", "{}"),
              json(R"({"state":"error","message":"model broke","done":0,"total":0,"code":""})"));
    EXPECT_EQ(ask("stop_recording", "{}"), failed(mark("Not recording.")));
    EXPECT_EQ(ask("listen", R"({"text":"Hello"})"), failed(mark("Set up a voice first.")));
    EXPECT_EQ(ask("try_voice", R"({"id":"v1700000000-0001","text":"Hello"})"),
              failed(mark("The voice engine failed to load: model broke")));
    EXPECT_EQ(ask("conversation_cast", R"({"text":"Plain words."})"), json("null"));
    // Speakers are listed once each, in the order they first speak, although Ann has two lines.
    // Text without speakers gives null, as above.
    EXPECT_EQ(ask("conversation_cast", R"({"text":"Ann: a\nBo: b\nAnn: c"})"),
              json(R"([{"speaker":"Ann","voice":""},{"speaker":"Bo","voice":""}])"));
    auto started = ask("start_recording", "{}");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->kind, Answer::Kind::failure);
    // Only the first 12 bytes of the marked sentence are compared, so the rest of the failure may
    // differ.
    EXPECT_TRUE(started->data.starts_with(mark("No microphone found").substr(0, 12)))
        << started->data;
    EXPECT_EQ(ask("pending_audio", "{}"), failed(mark("No recording yet.")));
    EXPECT_EQ(ask("import_recording", "{}"), json("null"));
    EXPECT_EQ(ask("check_clip", "{}"), json("null"));
    // One dialog each from import_recording and check_clip; their null answers mean that no file
    // was chosen.
    EXPECT_EQ(dialogs_.load(), 2);
    auto created = ask("create_voice", R"({"name":"Me","transcript":"hello","consent":"yes"})");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->kind, Answer::Kind::failure);
    EXPECT_NE(created->data.find("model broke"), std::string::npos) << created->data;

    app_.state().pending_recording.replace(std::vector<float>(2400, 0.5f));
    auto wav = ask("pending_audio", "{}");
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->kind, Answer::Kind::bytes);
    EXPECT_EQ(wav->data.substr(0, 4), "RIFF");
    // A 44-byte WAV header and 2400 samples of two bytes each make 4844 bytes, so the floats are
    // written out as 16-bit samples.
    EXPECT_EQ(wav->data.size(), 44u + 2 * 2400);

    // No check has run in this test, so the state is idle and checked_at is still 0.
    EXPECT_EQ(ask("update_status", "{}"),
              json(R"({"state":"idle","current":"1.2.0","version":null,"notes":null,"done":0,)"
                   R"("total":0,"checked_at":0,"error":null})"));
    EXPECT_EQ(ask("install_update", "{}"),
              failed(mark("There's no update to install. Check for updates first.")));
    EXPECT_EQ(ask("voice_preview", R"({"id":"nobody","lang":"en"})"), arg_failed("no preview"));
}

TEST_F(Dispatch, ABodyThatThrowsAnswersItsText) {
    dialog_ = []() -> Result<std::optional<std::filesystem::path>> {
        throw std::runtime_error("the dialog broke");
    };
    // The exception's text is passed through mark as well, but stands second, under the general
    // sentence.
    EXPECT_EQ(ask("import_recording", "{}"), arg_failed(mark("the dialog broke")));
}

// If the error were answered inside dispatch_command, the responder would wait for a promise that
// this same thread fulfils only after the call returns. The wait would then time out and after
// would stay false.
TEST_F(Dispatch, TaskArgumentErrorsAreAnsweredAfterDispatchReturned) {
    std::promise<void> returned;
    std::shared_future<void> gate = returned.get_future().share();
    auto slot = std::make_shared<Slot>();
    std::atomic<bool> after = false;
    // Built by hand instead of with send, because this responder has to wait on the gate before it
    // fills the slot.
    shell::CommandCall call{"main", "audiobook_pause", false, "{}",
                            shell::Responder([&, slot](Answer a) {
                                // The limit of 5 seconds turns an answer given too early into a
                                // failed check instead of a deadlock.
                                after = gate.wait_for(5s) == std::future_status::ready;
                                slot->set(std::move(a));
                            })};
    ASSERT_TRUE(dispatch_command(env_, call));
    returned.set_value();
    EXPECT_EQ(lines_of(slot->wait()),
              arg_failed("invalid args `id` for command `audiobook_pause`: command audiobook_pause "
                         "missing required key id"));
    // Read after the slot's wait, since the responder stores after before it sets the slot.
    EXPECT_TRUE(after.load());
}

TEST_F(Dispatch, ABlockedTaskHoldsUpNoOtherTask) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // A shared future lets all the blocked dialogs wait for the one release.
    dialog_ = [gate] {
        gate.wait();
        return Result<std::optional<std::filesystem::path>>(std::nullopt);
    };
    std::vector<Sent> blocked;
    // Each call stays inside its dialog until the gate opens. A pool limited to four tasks at a
    // time would have no thread left for a fifth.
    for (int i = 0; i < 4; ++i) blocked.push_back(send("check_clip", "{}"));
    EXPECT_EQ(ask("pending_audio", "{}"), failed(mark("No recording yet.")));
    // Shows that the four were still blocked when pending_audio was answered.
    for (auto& b : blocked) EXPECT_EQ(b.slot->count(), 0);
    // The checks before this line are not fatal, so a failed one still lets the test go on to
    // release the tasks.
    release.set_value();
    for (auto& b : blocked) EXPECT_EQ(b.slot->wait(), json("null"));
}

}  // namespace
}  // namespace quenlo
