/*
 * Checks the macros that hand errors up through functions returning Result or Status. Small
 * functions wrap each macro around a callee that succeeds or fails on request, and counters record
 * how often the callee and the note expression ran. Another set of cases passes a value through
 * the macros and counts its copies and moves. The remaining checks follow a move-only value by its
 * address and make sure that a stored Result still has its error after the macro has looked at it.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace quenlo {
namespace {

// A value that counts how often it was copied and moved.
struct Tracked {
    explicit Tracked(int v) : value(v) {}
    // The counts travel with the value, so the last object in a chain tells of every copy and move
    // on the way to it, not just its own.
    Tracked(const Tracked& o) : value(o.value), copies(o.copies + 1), moves(o.moves) {}
    Tracked(Tracked&& o) noexcept : value(o.value), copies(o.copies), moves(o.moves + 1) {}
    Tracked& operator=(const Tracked& o) {
        value = o.value;
        copies = o.copies + 1;
        moves = o.moves;
        return *this;
    }
    Tracked& operator=(Tracked&& o) noexcept {
        value = o.value;
        copies = o.copies;
        // Assignment overwrites the target's own counts with those of the source plus one, so what
        // the target went through earlier does not blur the result.
        moves = o.moves + 1;
        return *this;
    }
    int value;
    int copies = 0;
    int moves = 0;
};

// An error of a kind that explains its one message, under the caller's note.
Error sample_error() { return errno_error(ENOENT).context("open /x"); }

// Counts evaluations: `made` goes up when a macro runs its expression and `contexts` when it runs
// its note. An expression expanded twice inside a macro would show as 2.
struct Calls {
    int made = 0;
    int contexts = 0;
    Result<int> number(bool ok) {
        ++made;
        if (ok) return 7;
        return std::unexpected(sample_error());
    }
    Status status(bool ok) {
        ++made;
        if (ok) return {};
        return std::unexpected(sample_error());
    }
    std::string outer() {
        ++contexts;
        return "read the settings";
    }
};

Result<int> add_one(Calls& calls, bool ok) {
    ASSIGN_OR_RETURN(int n, calls.number(ok));
    return n + 1;
}

Status check_number(Calls& calls, bool ok) {
    // The 7 inside the Result is dropped; only the error matters to a function that returns
    // Status.
    RETURN_IF_ERROR(calls.number(ok));
    return {};
}

Result<std::string> check_status(Calls& calls, bool ok) {
    RETURN_IF_ERROR(calls.status(ok));
    return std::string("checked");
}

Result<int> add_one_noted(Calls& calls, bool ok) {
    // The note is a call with a side effect, so the test can tell whether it was evaluated on the
    // success path.
    ASSIGN_OR_RETURN(int n, calls.number(ok), calls.outer());
    return n + 1;
}

Status check_status_noted(Calls& calls, bool ok) {
    RETURN_IF_ERROR(calls.status(ok), calls.outer());
    return {};
}

// Each case runs once with success and once with failure, with fresh counters. The error that
// comes out must equal the one the callee made, plus the note where the macro was given one.
TEST(ErrorMacros, EvaluateOnceAndPassTheErrorUpWhole) {
    struct Case {
        const char* name;
        Status (*run)(Calls&, bool);
        bool noted;
    };
    const Case cases[] = {
        {"ASSIGN_OR_RETURN",
         [](Calls& c, bool ok) -> Status {
             ASSIGN_OR_RETURN(int n, add_one(c, ok));
             // The callee's 7 plus the 1 from add_one, which shows that the value came through the
             // macro.
             EXPECT_EQ(n, 8);
             return {};
         },
         false},
        {"RETURN_IF_ERROR of a Result", check_number, false},
        {"RETURN_IF_ERROR of a Status",
         [](Calls& c, bool ok) -> Status {
             ASSIGN_OR_RETURN(std::string s, check_status(c, ok));
             EXPECT_EQ(s, "checked");
             return {};
         },
         false},
        {"ASSIGN_OR_RETURN with a note",
         [](Calls& c, bool ok) -> Status {
             ASSIGN_OR_RETURN(int n, add_one_noted(c, ok));
             EXPECT_EQ(n, 8);
             return {};
         },
         true},
        {"RETURN_IF_ERROR with a note", check_status_noted, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls ok;
        EXPECT_TRUE(c.run(ok, true));
        EXPECT_EQ(ok.made, 1);
        // The note costs nothing on success: its expression must not have run, even in the cases
        // that have one.
        EXPECT_EQ(ok.contexts, 0);

        Calls failing;
        Status failed = c.run(failing, false);
        EXPECT_EQ(failing.made, 1);
        ASSERT_FALSE(failed);
        Error expected = sample_error();
        // Adds the same note by hand, so the comparison covers the text as well as the order in
        // which notes are stacked.
        if (c.noted) expected.context("read the settings");
        EXPECT_EQ(failed.error(), expected);
        EXPECT_EQ(failed.error().kind(), ErrorKind::missing);
        // The note is the caller's own words: the kind still explains only the system's message.
        EXPECT_EQ(failed.error().kind_covers(), 1u);
        EXPECT_EQ(failing.contexts, c.noted ? 1 : 0);
    }
}

Result<Tracked> make_tracked(int v) { return Tracked(v); }

TEST(ErrorMacros, MoveTheValueOutNeverCopying) {
    struct Case {
        const char* name;
        Result<Tracked> (*run)();
        int value;
    };
    const Case cases[] = {
        {"declared",
         []() -> Result<Tracked> {
             ASSIGN_OR_RETURN(Tracked t, make_tracked(3));
             return t;
         },
         3},
        {"assigned",
         []() -> Result<Tracked> {
             Tracked t(0);
             // Assigns to a variable that already exists, where the other cases declare one in the
             // macro.
             ASSIGN_OR_RETURN(t, make_tracked(4));
             return t;
         },
         4},
        {"named result moved",
         []() -> Result<Tracked> {
             Result<Tracked> r = make_tracked(5);
             // A named Result has to be moved in explicitly for its value to be moved out.
             ASSIGN_OR_RETURN(Tracked t, std::move(r));
             return t;
         },
         5},
    };
    for (const Case& c : cases) {
        Result<Tracked> r = c.run();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->value, c.value) << c.name;
        EXPECT_EQ(r->copies, 0) << c.name;
        // Only a lower bound, because the compiler may leave out some of the moves on return.
        EXPECT_GE(r->moves, 1) << c.name;
    }

    // A value that can only move: the object handed up is the one the callee made.
    int* made = nullptr;
    auto own = [&]() -> Result<std::unique_ptr<int>> {
        auto p = std::make_unique<int>(9);
        made = p.get();
        return p;
    };
    auto pass = [&]() -> Result<std::unique_ptr<int>> {
        ASSIGN_OR_RETURN(std::unique_ptr<int> p, own());
        return p;
    };
    Result<std::unique_ptr<int>> p = pass();
    ASSERT_TRUE(p);
    // The same address shows that ownership was passed along and no second int was made.
    EXPECT_EQ(p->get(), made);
}

TEST(ErrorMacros, ANamedResultKeepsItsError) {
    Result<int> stored = std::unexpected(sample_error());
    auto check = [&]() -> Status {
        // Given a named Result without std::move, the macro must copy the error, not take it, as
        // the last check on `stored` confirms.
        RETURN_IF_ERROR(stored);
        return {};
    };
    Status s = check();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), sample_error());
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), sample_error());
}

}  // namespace
}  // namespace quenlo
