/*
 * Exercises Notifier over a real D-Bus daemon started for this process, with a fake notification
 * service at the other end. A notify() call travels over the bus to the service's thread, which
 * records it and answers at once or when released; the outcome then reaches Results on the
 * notifier's thread and wakes the waiting test. The bus has to be up before a notifier or service
 * is made. The case with no bus at all runs in a second copy of the program.
 */
#include "platform/shell/notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/tests/test_child.h"

namespace quenlo::platform {
namespace {

using namespace std::chrono_literals;
using test::TestChild;

// Set in the copy of this test program that runs without a session bus.
constexpr const char* kNoBusChild = "QUENLO_TEST_NOTIFY_WITHOUT_BUS";

// A private session bus for this test process, in place before libnotify first looks for one.
class SessionBus : public testing::Environment {
  public:
    void SetUp() override {
        // The copy keeps the unreachable address its parent gave it; starting a daemon here would
        // hand it a working bus.
        if (std::getenv(kNoBusChild)) return;
        daemon_ = std::make_unique<TestChild>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=3"},
            test::ChildOptions{.pipe_fd3 = true, .quiet = true});
        address_ = daemon_->read_fd3_line();
        ASSERT_FALSE(address_.empty()) << "dbus-daemon gave no address";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    void TearDown() override { daemon_.reset(); }
    // Static, because the fake service and dbus-monitor connect by explicit address and have no
    // pointer to the environment.
    static const std::string& address() { return address_; }

  private:
    std::unique_ptr<TestChild> daemon_;
    static inline std::string address_;
};

// Initialised before main, so the environment is registered by the time the tests run. GoogleTest
// owns the object and deletes it.
const auto* const kBus = testing::AddGlobalTestEnvironment(new SessionBus);

// What a notification service receives.
struct Notification {
    std::string app_name, summary, body;
};

// A notification service on the bus, on its own thread and connection. With `hold` set it
// answers no Notify call until `release`; with `markup` it says it reads markup in bodies.
class FakeService {
  public:
    // Waits until run() reports that the bus has granted the name, so a test's first notify cannot
    // come before the service exists. The thread starts in the body, when all members, including
    // those declared after thread_, are initialised.
    explicit FakeService(bool hold = false, bool markup = true) : hold_(hold), markup_(markup) {
        std::promise<void> owned;
        auto ready = owned.get_future();
        thread_ = std::thread([this, &owned] { run(owned); });
        EXPECT_EQ(ready.wait_for(20s), std::future_status::ready) << "the name was not acquired";
    }
    // Held calls are answered before the loop ends: release() and the quit are posted to the same
    // context and run there in that order. Since the quit is posted, it also reaches a loop that
    // has not begun to turn.
    ~FakeService() {
        release();
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }

    // Gives a copy, as the service thread may append while the test looks at it.
    std::vector<Notification> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Returns without waiting. The work is done on the service thread, which is why hold_ and
    // held_ need no lock.
    void release() {
        g_main_context_invoke(
            context_,
            [](gpointer self) {
                auto* s = static_cast<FakeService*>(self);
                s->hold_ = false;
                for (auto* call : s->held_)
                    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1u));
                // An invocation may be answered only once, and the destructor calls release()
                // again.
                s->held_.clear();
                return G_SOURCE_REMOVE;
            },
            this);
    }

  private:
    // GDBus checks incoming calls against these signatures and rejects a mismatch itself, so
    // on_call can unpack the parameters by position.
    static constexpr const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "</interface></node>";

    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* params, GDBusMethodInvocation* call, gpointer self_ptr) {
        auto* self = static_cast<FakeService*>(self_ptr);
        std::string m = method;
        if (m == "Notify") {
            const char *app, *icon, *summary, *body;
            guint32 replaces;
            // The & in the format borrows the string from params instead of copying it; the copy
            // is made when the Notification is stored below.
            g_variant_get_child(params, 0, "&s", &app);
            g_variant_get_child(params, 1, "u", &replaces);
            g_variant_get_child(params, 2, "&s", &icon);
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            {
                std::lock_guard lock(self->mutex_);
                self->received_.push_back({app, summary, body});
            }
            if (self->hold_) {
                // Returning without an answer leaves the caller waiting; the invocation stays ours
                // until release() answers it.
                self->held_.push_back(call);
                return;
            }
            g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1u));
        } else if (m == "GetCapabilities") {
            // Without markup the null in the second place ends the list early, so the service
            // reports "body" alone.
            const char* caps[] = {"body", self->markup_ ? "body-markup" : nullptr, nullptr};
            g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
        } else if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(
                call, g_variant_new("(ssss)", "fake", "quenlo-tests", "1.0", "1.2"));
        } else {
            g_dbus_method_invocation_return_value(call, nullptr);
        }
    }

    void run(std::promise<void>& owned) {
        context_ = g_main_context_new();
        // Has to come before the object is registered: GDBus delivers method calls to the context
        // that is the thread's default at that moment, and this one is turned by loop_.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GError* error = nullptr;
        // A connection of its own instead of the process-wide shared one, so that it can be closed
        // at the end without cutting off other users.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            SessionBus::address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_TRUE(bus) << error->message;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        // Registered before the name is requested, so a call sent as soon as the name is owned
        // already finds the object.
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_TRUE(reply) << error->message;
        g_variant_unref(reply);
        // Releases the constructor. context_ and loop_ were written before this, so the test
        // thread can use them afterwards.
        owned.set_value();
        g_main_loop_run(loop_);
        // The bus drops the name with the connection, and the destructor joins this thread, so a
        // following test starts with no service.
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    bool hold_;
    const bool markup_;
    std::vector<GDBusMethodInvocation*> held_;  // service thread only
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::vector<Notification> received_;
};

// The results a notifier reports, from its thread.
class Results {
  public:
    // The handler keeps a pointer to this object, so Results must outlive the notifier. The tests
    // declare it first, which destroys it last.
    Notifier::ResultHandler handler() {
        return [this](const Status& s) {
            std::lock_guard lock(mutex_);
            results_.push_back(s);
            changed_.notify_all();
        };
    }
    // Waits for the n-th result (counted from 1).
    Status wait(std::size_t n) {
        std::unique_lock lock(mutex_);
        // The predicate looks at the number of results so far, so one that arrived before the call
        // counts, and waiting does not use it up. After 40 seconds without it a failed status is
        // returned.
        if (!changed_.wait_for(lock, 40s, [&] { return results_.size() >= n; }))
            return fail("no result");
        return results_[n - 1];
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return results_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Status> results_;
};

TEST(Notifier, TheServiceGetsTitleAndBodyAndTheBusShowsTheCall) {
    TestChild monitor({"dbus-monitor", "--address", SessionBus::address(),
                       "interface='org.freedesktop.Notifications'"},
                      {.capture_stdout = true, .quiet = true});
    // dbus-monitor gives up its bus name when it turns into a monitor, so NameLost in its output
    // means that it sees the traffic from here on.
    ASSERT_TRUE(monitor.wait_for_output("member=NameLost")) << monitor.output();
    FakeService service;
    Results results;
    Notifier notifier({.on_result = results.handler()});
    notifier.notify("Reading finished", "Chapter <3> & more");
    notifier.notify("Second", "plain");
    notifier.notify("Third", "ünïcödé");
    for (std::size_t i = 1; i <= 3; ++i) {
        auto r = results.wait(i);
        EXPECT_TRUE(r) << i << ": " << r.error().chain();
    }
    auto got = service.received();
    ASSERT_EQ(got.size(), 3u);
    // In order, and the body escaped for a service that reads markup.
    const Notification expected[] = {{"Quenlo", "Reading finished", "Chapter &lt;3&gt; &amp; more"},
                                     {"Quenlo", "Second", "plain"},
                                     {"Quenlo", "Third", "ünïcödé"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].app_name, expected[i].app_name) << i;
        EXPECT_EQ(got[i].summary, expected[i].summary) << i;
        EXPECT_EQ(got[i].body, expected[i].body) << i;
    }
    // The monitor prints at its own pace, so the text of the last notification is awaited before
    // its output is searched.
    ASSERT_TRUE(monitor.wait_for_output("string \"Third\"")) << monitor.output();
    auto seen = monitor.output();
    auto call = seen.find("member=Notify");
    ASSERT_NE(call, std::string::npos) << seen;
    auto after = seen.substr(call);
    EXPECT_NE(after.find("string \"Quenlo\""), std::string::npos) << seen;
    EXPECT_NE(after.find("string \"Reading finished\""), std::string::npos) << seen;
    EXPECT_NE(after.find("string \"Chapter &lt;3&gt; &amp; more\""), std::string::npos) << seen;
}

TEST(Notifier, TheBodyStaysAsGivenForAServiceWithoutMarkup) {
    FakeService service(/*hold=*/false, /*markup=*/false);
    Results results;
    Notifier notifier({.on_result = results.handler()});
    notifier.notify("Plain", "a <b> & c");
    ASSERT_TRUE(results.wait(1));
    ASSERT_EQ(service.received().size(), 1u);
    EXPECT_EQ(service.received()[0].body, "a <b> & c");
}

TEST(Notifier, NeverWaitsForTheService) {
    FakeService service(/*hold=*/true);
    Results results;
    Notifier notifier({.on_result = results.handler()});
    // The service answers nothing until released, so a caller that waited would never get back.
    notifier.notify("Held", "one");
    notifier.notify("Held", "two");
    // Polls for up to 20 seconds: 2000 rounds of 10 ms.
    for (int i = 0; i < 2000 && service.received().empty(); ++i) std::this_thread::sleep_for(10ms);
    // Two were queued but one has arrived: the second is not sent while the first is unanswered.
    ASSERT_EQ(service.received().size(), 1u);
    EXPECT_EQ(results.count(), 0u);
    // Answers the held call and clears hold_, so the second Notify is answered as it arrives and
    // both results come in.
    service.release();
    EXPECT_TRUE(results.wait(2));
    EXPECT_EQ(service.received().size(), 2u);
}

TEST(Notifier, WithoutAServiceTheFailureComesBack) {
    Results results;
    Notifier notifier({.on_result = results.handler()});
    notifier.notify("Nobody", "listens");
    auto r = results.wait(1);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("org.freedesktop.Notifications"), std::string::npos)
        << r.error().chain();
    // The notifier still works once a service appears.
    FakeService service;
    // The same notifier is used again, so this outcome is the second result; the first is the
    // failure above.
    notifier.notify("Now", "someone does");
    EXPECT_TRUE(results.wait(2));
}

TEST(Notifier, WithoutASessionBusTheFailureComesBack) {
    // The variable chooses the half: unset, the test starts the copy and judges its output; set,
    // it runs the real check below.
    if (!std::getenv(kNoBusChild)) {
        // Run this test again in a copy of this program that finds no bus.
        TestChild child(
            {"/proc/self/exe", "--gtest_filter=Notifier.WithoutASessionBusTheFailureComesBack"},
            {.env = {{kNoBusChild, "1"},
                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                     {"DISPLAY", ""}},
             .capture_stdout = true});
        EXPECT_EQ(child.wait(), 0) << child.output();
        // The exit code alone is not enough, because GoogleTest also ends with 0 when the filter
        // matches no test. Renaming this test means changing the filter above as well.
        EXPECT_NE(child.output().find("[  PASSED  ] 1 test"), std::string::npos) << child.output();
        return;
    }
    Results results;
    Notifier notifier({.on_result = results.handler()});
    notifier.notify("No", "bus");
    auto r = results.wait(1);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
}

}  // namespace
}  // namespace quenlo::platform
