#include "apps/studio/src/commands/history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apps/studio/src/audio_files/export.h"
#include "apps/studio/src/commands/tests/groups_fixture.h"
#include "apps/studio/src/testing/fake_engine.h"
#include "platform/qwen/qwen_fake.h"
#include "platform/system/files.h"
#include "platform/system/private_files.h"
#include "platform/system/process.h"
#include "platform/system/testing/listing.h"
#include "platform/system/tests/small_disk.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

// The fixture starts the command pool's threads: the process takes its own mount namespace
// before, so that a small disk mounted in a test is seen by them.
const std::optional<std::string> kPrivateMounts = enter_private_mounts();

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What ffprobe reads of a file: its first stream and its format tags.
nlohmann::json probe(const fs::path& file) {
    auto r = platform::program_output(
        {"ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams", file.string()},
        std::size_t{1} << 20, {.no_input = true});
    EXPECT_TRUE(r) << r.error().chain();
    if (!r) return {};
    EXPECT_EQ(r->exit_code, 0) << r->err;
    return nlohmann::json::parse(r->out.empty() ? "{}" : r->out);
}

std::vector<float> tone(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    return out;
}

class HistoryCommands : public Groups {
  protected:
    void SetUp() override {
        qt_fake_reset();
        state().engine_state.replace(EngineReady{fake_engine()});
        auto v = std::make_shared<Voice>();
        v->talker = fake_engine()->name();
        v->ref_text = "A reference transcript.";
        v->spk_emb = {0.5f, 0.5f};
        v->num_codebooks = 16;
        v->ref_t = 1;
        v->codes.assign(16, 1);
        state().voice_cache.lock()->emplace("v1700000000-0001", v);
        state().settings.lock()->active_voice = "v1700000000-0001";
        runtime_ = app_.root() / "run";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    // The library's next calls each give `samples` samples.
    static void script_takes(int takes, int samples) {
        const qt_fake_chunk chunk{samples, 0.1f};
        qt_fake_push_takes(&chunk, 1, QT_OK, nullptr, takes);
    }
    Entry text_entry(std::string text, std::string voice_name = "Ada") {
        auto e = state().history.add(std::move(text), 1.5f, std::move(voice_name), 1.0f, "read", "",
                                     std::nullopt, "", false);
        EXPECT_TRUE(e) << e.error().chain();
        return e ? *e : Entry{};
    }
    Entry audio_entry(std::string text, std::string extension, std::string bytes) {
        auto e = state().history.add_audio(std::move(bytes), extension, std::move(text), 2.0f,
                                           "Ada", 1.0f, "file", "");
        EXPECT_TRUE(e) << e.error().chain();
        return e ? *e : Entry{};
    }
    Entry m4a_entry(std::string text) {
        Mp4Tags tags;
        tags.title = "Stored";
        return audio_entry(std::move(text), "m4a", export_m4a(tone(24000), tags).value());
    }
    std::string id_args(const std::string& id) { return fmt::format(R"({{"id":"{}"}})", id); }
    Reply save(const std::string& id, std::string_view format) {
        return ask("save_history", fmt::format(R"({{"id":"{}","format":"{}"}})", id, format));
    }
    static std::string path_json(const fs::path& p) { return "\"" + p.string() + "\""; }

    fs::path runtime_;
};

TEST_F(HistoryCommands, ListDeleteAndClearEmitNothing) {
    EXPECT_EQ(ask("list_history"), ok("[]"));
    const Entry a = text_entry("First.");
    const Entry b = m4a_entry("Second.");
    const auto listed = state().history.list();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(ask("list_history"),
              ok("[" + entry_compact_json(listed[0]) + "," + entry_compact_json(listed[1]) + "]"));

    const struct {
        std::string id;
        Reply answer;
    } cases[] = {
        {"a/b", err_led("bad history id")},
        {"..", err_led("bad history id")},
        {a.id, ok("null")},
        {a.id, err_led(mark("The file or folder isn't there."))},
    };
    for (const auto& c : cases) EXPECT_EQ(ask("delete_history", id_args(c.id)), c.answer) << c.id;
    EXPECT_FALSE(fs::exists(state().history.dir() / a.id));
    EXPECT_EQ(ask("clear_history"), ok("null"));
    EXPECT_EQ(ask("list_history"), ok("[]"));
    EXPECT_FALSE(fs::exists(state().history.dir() / b.id));
    EXPECT_EQ(events_.count(), 0u);
}

// A long history's first rows and its later pages: runs of the whole list, in its order, skipping
// a folder without a record as the whole list does; a page follows the id it is given, whether
// that entry is still there or not.
TEST_F(HistoryCommands, FirstRowsAndPagesAreRunsOfTheWholeList) {
    for (int i = 0; i < 5; ++i) text_entry("Entry " + std::to_string(i) + ".");
    const auto whole = state().history.list();
    ASSERT_EQ(whole.size(), 5u);
    fs::create_directory(state().history.dir() / "h9999999999-999");  // no meta.json
    const auto run = [&](std::size_t from, std::size_t to) {
        std::string out = "[";
        for (std::size_t i = from; i < to; ++i)
            out += (i > from ? "," : "") + entry_compact_json(whole[i]);
        return out + "]";
    };
    const auto after = [&](const std::string& id, const char* first) {
        return fmt::format(R"({{"after":"{}"{}}})", id, first);
    };
    const std::string gone = whole[2].id + "9";  // between the second and third entries
    const struct {
        std::string args;
        std::size_t from, to;
    } cases[] = {{R"({"first":0})", 0, 0},
                 {R"({"first":1})", 0, 1},
                 {R"({"first":3})", 0, 3},
                 {R"({"first":5})", 0, 5},
                 {R"({"first":50})", 0, 5},
                 {R"({"first":null})", 0, 5},
                 {"{}", 0, 5},
                 {after(whole[0].id, R"(,"first":2)"), 1, 3},
                 {after(whole[2].id, R"(,"first":2)"), 3, 5},
                 {after(whole[3].id, R"(,"first":2)"), 4, 5},
                 {after(whole[4].id, R"(,"first":2)"), 5, 5},
                 {after(whole[1].id, ""), 2, 5},
                 {after(gone, R"(,"first":1)"), 2, 3},
                 {R"({"first":2,"after":null})", 0, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(ask("list_history", c.args), ok(run(c.from, c.to))) << c.args;
    EXPECT_EQ(ask("list_history", R"({"first":-1})").kind, "error");
    EXPECT_EQ(ask("list_history", R"({"after":5})").kind, "error");
}

// The History screen's rows: what list_history answers, as the rows show it; asked `unless` the
// stamp they came with, they are not sent again while the history is as it was, and are sent
// again after any change, the store's own or another writer's, and while a folder has no record.
TEST_F(HistoryCommands, RowsAreTheWholeListAndAreNotSentAgainWhileTheyHold) {
    const Entry a = text_entry("First.");
    const Entry b = audio_entry("Second.", "wav", std::string(100, 'x'));
    const auto rows = [&](const std::string& args = "{}") {
        auto got = ask("history_rows", args);
        EXPECT_EQ(got.kind, "json") << got.data;
        return nlohmann::json::parse(got.kind == "json" ? got.data : "{}");
    };
    const auto unless = [](const nlohmann::json& got) {
        return fmt::format(R"({{"unless":{}}})", got["stamp"].dump());
    };
    auto got = rows();
    EXPECT_EQ(got["rows"].dump(),
              fmt::format(R"([["{}",{},"Second.",2.0,"Ada","file","","Second.wav"],)"
                          R"(["{}",{},"First.",1.5,"Ada","read","",""]])",
                          b.id, b.created, a.id, a.created));
    EXPECT_EQ(got["rows"][0][7], b.file_name);
    EXPECT_EQ(rows(R"({"first":1})")["rows"].size(), 1u);
    EXPECT_EQ(rows(fmt::format(R"({{"after":"{}"}})", b.id))["rows"][0][0], a.id);
    // Unchanged: the stamp alone; with `after` or another stamp, the rows.
    EXPECT_EQ(rows(unless(got)), nlohmann::json({{"stamp", got["stamp"]}}));
    EXPECT_EQ(rows(R"({"unless":99999})")["rows"].size(), 2u);
    EXPECT_EQ(
        rows(fmt::format(R"({{"unless":{},"after":"{}"}})", got["stamp"].dump(), b.id))["rows"]
            .size(),
        1u);

    const fs::path dir = state().history.dir();
    const std::function<void()> changes[] = {
        [&] { text_entry("Third."); },
        [&] { ASSERT_EQ(ask("delete_history", id_args(a.id)), ok("null")); },
        [&] {
            (void)state().history.set_limits(HistoryLimits{1, std::nullopt, std::nullopt});
        },
        // Another writer's entry, and its removal.
        [&] {
            Entry other = state().history.list().at(0);
            other.id = "h1000000000-000";
            other.created = 1000000000;
            fs::create_directory(dir / other.id);
            std::ofstream(dir / other.id / "meta.json") << entry_pretty_json(other);
            fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::hours(1));
        },
        [&] {
            fs::remove_all(dir / "h1000000000-000");
            fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::hours(2));
        },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        const auto before = rows();
        changes[i]();
        const auto after = rows(unless(before));
        EXPECT_NE(after["stamp"], before["stamp"]);
        EXPECT_EQ(after["rows"], rows()["rows"]);
        EXPECT_EQ(after["rows"].size(), state().history.list().size());
        EXPECT_EQ(rows(unless(after)), nlohmann::json({{"stamp", after["stamp"]}}));
    }
    // A folder without its record yet: the rows are sent whatever the stamp, without it.
    fs::create_directory(dir / "h9999999999-999");
    const auto first = rows();
    const auto again = rows(unless(first));
    EXPECT_EQ(again["rows"], first["rows"]);
    EXPECT_EQ(again["rows"].size(), state().history.list().size());
}

TEST_F(HistoryCommands, KeepPreviewUsageAndSetKeepAgree) {
    EXPECT_EQ(ask("history_usage"), ok("[0,0.0]"));
    for (int i = 0; i < 3; ++i)
        audio_entry(fmt::format("Entry {}.", i), "wav", std::string(1000 + i, 'x'));
    const auto [count, bytes] = state().history.usage();
    EXPECT_EQ(ask("history_usage"),
              ok(fmt::format("[3,{}]", format_f64(static_cast<double>(bytes) / 1048576.0))));

    const std::string all = R"({"keep":{"keep_all":true,"max_items":1,"max_mb":1,"max_days":1}})";
    const std::string one = R"({"keep":{"keep_all":false,"max_items":1,"max_mb":0,"max_days":0}})";
    EXPECT_EQ(ask("history_keep_preview", all), ok("[0,0.0]"));
    std::uint64_t planned = 0;
    for (const auto& p : state().history.prune_plan(HistoryLimits{1, std::nullopt, std::nullopt}))
        planned += p.bytes;
    EXPECT_EQ(ask("history_keep_preview", one),
              ok(fmt::format("[2,{}]", format_f64(static_cast<double>(planned) / 1048576.0))));
    EXPECT_EQ(state().history.list().size(), 3u);  // nothing removed by the preview

    // A save failure stores nothing and leaves the history's limits alone.
    const HistoryLimits before = state().history.limits();
    break_settings_file();
    EXPECT_EQ(ask("set_history_keep", one).kind, "error");
    EXPECT_EQ(state().history.limits(), before);
    EXPECT_EQ(state().history.list().size(), 3u);
    mend_settings_file();

    EXPECT_EQ(ask("set_history_keep", one), ok("2"));
    EXPECT_EQ(state().history.list().size(), 1u);
    ASSERT_EQ(events_.count(), 1u);
    EXPECT_EQ(events_.events()[0],
              (std::pair<std::string, std::string>("history-changed", "null")));
    EXPECT_EQ(saved_settings().history_keep(), (HistoryKeep{false, 1, 0, 0}));
    EXPECT_EQ(ask("set_history_keep", one), ok("0"));
    EXPECT_EQ(events_.count(), 1u);
}

TEST_F(HistoryCommands, AudioIsServedAsItsBytes) {
    const Entry stored = audio_entry("Stored.", "wav", "RIFF....WAVEdata");
    const Entry spoken = text_entry("Spoken.");
    EXPECT_EQ(ask("history_audio", id_args(stored.id)), (Reply{"bytes", "RIFF....WAVEdata"}));
    EXPECT_EQ(ask("history_audio", id_args(spoken.id)), err_led("this entry has no audio file"));
    EXPECT_EQ(ask("history_audio", id_args("a.b")), err_led("bad history id"));
}

// The player streams the file from its path, which is allowed to it first; nothing is allowed for
// an entry whose file cannot be played.
TEST_F(HistoryCommands, AudioFileIsAllowedAndNamed) {
    std::vector<fs::path> allowed;
    env_.allow_asset = [&](const fs::path& file) { allowed.push_back(file); };
    const Entry stored = audio_entry("Stored.", "m4a", "....ftypM4A ");
    const fs::path file = state().history.audio_path(stored.id).value();
    EXPECT_EQ(ask("history_audio_file", id_args(stored.id)),
              ok(nlohmann::json(file.string()).dump()));
    EXPECT_EQ(allowed, std::vector<fs::path>{file});

    allowed.clear();
    EXPECT_EQ(ask("history_audio_file", id_args(text_entry("Spoken.").id)),
              err_led("this entry has no audio file"));
    EXPECT_EQ(ask("history_audio_file", id_args("a.b")), err_led("bad history id"));
    // A file gone or a folder in its place: the cause in the interface language, as for a read.
    const auto cause = [](const char* sentence) {
        return err(mark(kGeneralFailure) + "\n" + mark(sentence));
    };
    fs::remove(file);
    EXPECT_EQ(ask("history_audio_file", id_args(stored.id)),
              cause("The file or folder isn't there."));
    fs::create_directory(file);
    EXPECT_EQ(ask("history_audio_file", id_args(stored.id)),
              cause("That is a folder or a device, not a file."));
    EXPECT_TRUE(allowed.empty());
}

TEST_F(HistoryCommands, SaveKeepsTheStoredFormOrWritesWav) {
    const Entry entry = m4a_entry("Hello there, this was saved.");
    const fs::path stored = state().history.audio_path(entry.id).value();
    ASSERT_EQ(stored.extension(), ".m4a");
    const std::string base = entry.file_name.substr(0, entry.file_name.rfind('.'));

    // flac: refused before any dialog.
    EXPECT_EQ(save(entry.id, "flac"), err_led("Unknown format flac"));
    EXPECT_TRUE(dialogs_.empty());
    // Cancelled: nothing written.
    EXPECT_EQ(save(entry.id, "m4a"), ok("null"));
    ASSERT_EQ(dialogs_.size(), 1u);

    // mp3 of a stored .m4a keeps the M4A and copies it.
    save_to_ = app_.root() / "out.m4a";
    EXPECT_EQ(save(entry.id, "mp3"), ok(path_json(*save_to_)));
    ASSERT_EQ(dialogs_.size(), 2u);
    EXPECT_EQ(dialogs_[1].label, "M4A audio");
    EXPECT_EQ(dialogs_[1].extensions, std::vector<std::string>{"m4a"});
    EXPECT_EQ(dialogs_[1].file_name, base + ".m4a");
    EXPECT_EQ(read_bytes(*save_to_), read_bytes(stored));

    // wav of a stored .m4a: a 16-bit WAV at the stored rate.
    const auto stored_rate = probe(stored)["streams"][0]["sample_rate"].get<std::string>();
    save_to_ = app_.root() / "out.wav";
    EXPECT_EQ(save(entry.id, "wav"), ok(path_json(*save_to_)));
    EXPECT_EQ(dialogs_.back().label, "WAV audio");
    EXPECT_EQ(dialogs_.back().file_name, base + ".wav");
    const auto wav = probe(*save_to_);
    EXPECT_EQ(wav["streams"][0]["codec_name"], "pcm_s16le");
    EXPECT_EQ(wav["streams"][0]["sample_rate"], stored_rate);
    EXPECT_EQ(wav["streams"][0]["channels"], 1);

    // Onto the stored file itself: answered without touching it.
    const std::string before = read_bytes(stored);
    save_to_ = stored;
    EXPECT_EQ(save(entry.id, "audio"), ok(path_json(stored)));
    EXPECT_EQ(read_bytes(stored), before);
    // A WAV over the stored M4A is refused rather than replacing the entry's audio.
    EXPECT_EQ(save(entry.id, "wav"),
              err(mark(fmt::format("Couldn't save {}", stored.string())) + "\n" +
                  mark("That is this history item's own audio file.")));
    EXPECT_EQ(read_bytes(stored), before);

    // A target that cannot be written: the user's file, then the cause in the user's words.
    save_to_ = app_.root() / "missing" / "out.m4a";
    EXPECT_EQ(save(entry.id, "m4a"), err(mark(fmt::format("Couldn't save {}", save_to_->string())) +
                                         "\n" + mark("The file or folder isn't there.")));
}

TEST_F(HistoryCommands, ASaveThatFindsTheDiskFullLeavesTheReplacedFileAsItWas) {
    const fs::path disk = app_.root() / "disk";
    if (kPrivateMounts)
        GTEST_SKIP() << "no mount namespace of the test's own (" << *kPrivateMounts
                     << "); the replacing write's own tests hold this with a failing writer";
    if (auto why = mount_small_disk(disk, 64 * 1024))
        GTEST_SKIP() << "no small disk could be mounted (" << *why << ")";
    const SmallDiskUnmount unmount{disk};
    // A good WAV of 0.8 s, to be replaced.
    const std::string old_wav = export_wav(tone(19200), 24000).value();
    ASSERT_TRUE(write_file(disk / "clip.wav", old_wav));
    const auto before = listing(disk);

    // A stored WAV of 3 s, copied as it is; a stored M4A of 3 s, written as a WAV.
    const Entry wav =
        audio_entry("A long stored WAV.", "wav", export_wav(tone(72000), 24000).value());
    Mp4Tags tags;
    tags.title = "Stored";
    const Entry m4a =
        audio_entry("A long stored M4A.", "m4a", export_m4a(tone(72000), tags).value());
    save_to_ = disk / "clip.wav";
    const std::string full = mark(fmt::format("Couldn't save {}", save_to_->string())) + "\n" +
                             mark("The disk is full.");
    for (const Entry* entry : {&wav, &m4a, &wav}) {
        SCOPED_TRACE(entry->file_name);
        auto answer = save(entry->id, "wav");
        EXPECT_EQ(answer.kind, "error");
        EXPECT_EQ(answer.data, full);
        EXPECT_EQ(listing(disk), before);
    }
    // With room again, the save replaces the file whole.
    ASSERT_EQ(::umount(disk.c_str()), 0);
    EXPECT_EQ(save(wav.id, "wav"), ok(path_json(*save_to_)));
    EXPECT_EQ(read_bytes(*save_to_), read_bytes(state().history.audio_path(wav.id).value()));
}

// Save as onto a name that another user made a link in a shared folder (a sticky one everyone
// writes, as the system's temporary folder): refused, and the user's file it names is untouched.
TEST_F(HistoryCommands, SaveAsOntoALinkAnotherUserPlantedInASharedFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's link needs the test to run as root";
    const fs::path shared = app_.root() / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path thesis = app_.root() / "thesis.odt";
    ASSERT_TRUE(write_file(thesis, "the thesis"));
    save_to_ = shared / "note.wav";
    fs::create_symlink(thesis, *save_to_);
    ASSERT_EQ(::lchown(save_to_->c_str(), 65533, 65533), 0);
    const Entry wav = audio_entry("A stored WAV.", "wav", export_wav(tone(2400), 24000).value());
    const Entry m4a = m4a_entry("A stored M4A.");
    const std::string refused =
        mark(fmt::format("Couldn't save {}", save_to_->string())) + "\n" +
        mark(fmt::format(fmt::runtime(kForeignLinkText), save_to_->string()));
    for (const Entry* entry : {&wav, &m4a}) {
        SCOPED_TRACE(entry->file_name);
        auto answer = save(entry->id, "wav");
        EXPECT_EQ(answer.kind, "error");
        EXPECT_EQ(answer.data, refused);
        EXPECT_EQ(*read_file(thesis), "the thesis");
        EXPECT_TRUE(fs::is_symlink(*save_to_));
    }
}

TEST_F(HistoryCommands, SaveOfAStoredFileWithoutExtensionTakesItAsM4a) {
    Mp4Tags tags;
    tags.title = "Stored";
    const std::string m4a = export_m4a(tone(24000), tags).value();
    auto entry = state().history.add("No extension here.", 1.0f, "Ada", 1.0f, "file", "",
                                     History::Audio{"clip", m4a}, "", false);
    ASSERT_TRUE(entry) << entry.error().chain();
    ASSERT_EQ(entry->file_name, "clip");
    // Its own format is the defaulted one, so the stored bytes are copied, not made into a WAV.
    for (const std::string_view format : {"audio", "m4a", "mp3"}) {
        save_to_ = app_.root() / fmt::format("own-{}.m4a", format);
        EXPECT_EQ(save(entry->id, format), ok(path_json(*save_to_))) << format;
        EXPECT_EQ(dialogs_.back().label, "M4A audio") << format;
        EXPECT_EQ(dialogs_.back().extensions, std::vector<std::string>{"m4a"}) << format;
        EXPECT_EQ(read_bytes(*save_to_), m4a) << format;
    }
    save_to_ = app_.root() / "as.wav";
    EXPECT_EQ(save(entry->id, "wav"), ok(path_json(*save_to_)));
    EXPECT_EQ(probe(*save_to_)["streams"][0]["codec_name"], "pcm_s16le");
}

TEST_F(HistoryCommands, SaveOfATextOnlyEntrySpeaksItAgain) {
    const Entry entry = text_entry("Read me again, please.", "Ada");
    script_takes(2, 24000);
    save_to_ = app_.root() / "again.wav";
    EXPECT_EQ(save(entry.id, "wav"), ok(path_json(*save_to_)));
    EXPECT_EQ(dialogs_.back().file_name, "Read me again please.wav");
    const auto wav = probe(*save_to_);
    EXPECT_EQ(wav["streams"][0]["sample_rate"], "24000");
    EXPECT_EQ(wav["streams"][0]["codec_name"], "pcm_s16le");

    save_to_ = app_.root() / "again.m4a";
    EXPECT_EQ(save(entry.id, "m4a"), ok(path_json(*save_to_)));
    EXPECT_EQ(dialogs_.back().label, "M4A audio");
    const auto m4a = probe(*save_to_);
    EXPECT_EQ(m4a["format"]["tags"]["title"], "Read me again please");
    EXPECT_EQ(m4a["format"]["tags"]["artist"], "Ada");

    // Without an active voice it cannot be spoken.
    state().settings.lock()->active_voice.reset();
    EXPECT_EQ(save(entry.id, "wav"), err(mark("Set up a voice first.")));
}

TEST_F(HistoryCommands, CopyPutsOneFileOnTheClipboard) {
    const Entry stored = m4a_entry("Stored words.");
    EXPECT_EQ(ask("copy_history", id_args(stored.id)), ok("null"));
    EXPECT_EQ(clipboard_->files,
              std::vector<fs::path>{state().history.audio_path(stored.id).value()});

    // A text-only entry is made into one clip in the private folder, replaced by a second copy.
    const Entry spoken = text_entry("Copy these words.", "Ada");
    script_takes(2, 24000);
    EXPECT_EQ(ask("copy_history", id_args(spoken.id)), ok("null"));
    EXPECT_EQ(ask("copy_history", id_args(spoken.id)), ok("null"));
    const fs::path folder = runtime_ / "app.quenlo.studio" / "Tallowby";
    const fs::path clip = folder / "Copy these words.m4a";
    EXPECT_EQ(clipboard_->files, std::vector<fs::path>{clip});
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_EQ(platform::file_mode(folder), 0700u);
    EXPECT_EQ(probe(clip)["format"]["tags"]["artist"], "Ada");

    // Busy through all six tries; five are waited out.
    clipboard_->busy = 5;
    EXPECT_EQ(ask("copy_history", id_args(stored.id)), ok("null"));
    clipboard_->busy = 6;
    EXPECT_EQ(ask("copy_history", id_args(stored.id)),
              err_led("Couldn't copy: open the clipboard: held by another program"));
    EXPECT_EQ(ask("copy_history", id_args("x/y")), err_led("bad history id"));
}

// An entry whose file is gone, or has a folder in its place, is copied no more than it is played:
// both answer the same cause in the interface language, and the clipboard keeps what it held.
TEST_F(HistoryCommands, CopyOfAFileGoneOrAFolderSaysSoAsPlayDoes) {
    const Entry stored = m4a_entry("Stored words.");
    const fs::path file = state().history.audio_path(stored.id).value();
    const auto cause = [](const char* sentence) {
        return err(mark(kGeneralFailure) + "\n" + mark(sentence));
    };
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* sentence;
    };
    const Case cases[] = {
        {"gone", [&] { fs::remove(file); }, "The file or folder isn't there."},
        {"a folder", [&] { fs::create_directory(file); },
         "That is a folder or a device, not a file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        EXPECT_EQ(ask("history_audio_file", id_args(stored.id)), cause(c.sentence));
        EXPECT_EQ(ask("copy_history", id_args(stored.id)), cause(c.sentence));
        EXPECT_TRUE(clipboard_->files.empty());
    }
}

}  // namespace
}  // namespace quenlo
